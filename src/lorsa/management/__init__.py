"""Products, their inspection history, product packages and regions of interest."""
