// loopback HTTP server for tests (to be written)
