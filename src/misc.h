#pragma once
// String, list and time helpers shared by every unit.
#include <cstddef>

// Bounded copy: at most size-1 characters of src into dst, always
// terminated (size 0 writes nothing).  Returns dst.
char *s_strncpy(char *dst, const char *src, size_t size);
// Bounded append: dst ends up at most size-1 characters long, terminated.
char *s_strncat(char *dst, const char *src, size_t size);
