"""The "color" inspection module: mean L*a*b* colour of the frame against a taught reference by
CIEDE2000, and its overlay picture."""
