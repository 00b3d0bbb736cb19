// tests (to be written)
