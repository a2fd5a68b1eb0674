/* vemrix: local transformer inference behind a C interface. */
#ifndef VEMRIX_H
#define VEMRIX_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VEMRIX_API __declspec(dllexport)
#else
#define VEMRIX_API __attribute__((visibility("default")))
#endif

/* The library's version, "0.1.10". The string is static. */
VEMRIX_API const char* vemrix_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VEMRIX_H */
