/* Records made from Python: every record a constructor makes is remembered until its destructor
 * runs, so that a destructor never frees what it did not make and an accessor never reaches a
 * record that is gone. */
#ifndef XIDEX_RECORD_REGISTRY_H
#define XIDEX_RECORD_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *xidex_record_new(size_t bytes);       /* zero-filled; null when no memory is available */
void xidex_record_delete(void *record);     /* frees a record made by xidex_record_new, else nothing */
int xidex_record_alive(const void *record); /* a made record not yet deleted, or a module global */
/* Bytes from p to the end of the made record or module global that holds p, or -1. */
int64_t xidex_record_extent(const void *p);

#ifdef __cplusplus
}
#endif
#endif
