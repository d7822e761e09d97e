// Random numbers from the C library, for names and waits that others must
// not guess or share; not for secrets.
#pragma once

#include <stddef.h>

// Fills BYTES with SIZE random bytes.
void random_bytes(unsigned char *bytes, size_t size);
// A random number from 0 to BOUND - 1; BOUND at least 1.
unsigned random_below(unsigned bound);
