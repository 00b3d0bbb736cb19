// directory scan (to be written)
