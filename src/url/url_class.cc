// URL stream class and content cache (to be written)
