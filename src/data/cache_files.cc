// registry cache files (to be written)
