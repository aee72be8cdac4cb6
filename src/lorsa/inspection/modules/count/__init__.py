"""The "count" inspection module's core: blobs found by Otsu binarisation and counted by area range."""
