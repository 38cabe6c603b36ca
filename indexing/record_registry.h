/* Memory of the module that Python can designate.  Every record a constructor makes is remembered
 * until its destructor runs, so that a destructor never frees what it did not make and an
 * accessor never reaches a record that is gone; memory handed to Python and freed since (records,
 * element buffers whose address was handed out) is remembered as gone, so that a pointer into it
 * is refused while a pointer the module never made is used as given. */
#ifndef XIDEX_RECORD_REGISTRY_H
#define XIDEX_RECORD_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Records are told apart by their sizes (HEADER 8, EDCONTROLS 20, IMAGE 24, KDIFDISK 32 bytes), so
 * that a view of a deleted record never reaches another kind of record made at its address. */
void *xidex_record_new(size_t bytes);   /* zero-filled; null when no memory is available */
/* frees a record made by xidex_record_new of that size, else nothing */
void xidex_record_delete(void *record, size_t bytes);
/* a record of that size made and not yet deleted, the header at the start of such an image
 * record, or a module global of that size (the header of ximg included) */
int xidex_record_alive(const void *record, size_t bytes);
/* Bytes from p to the end of the made record or module global that holds p, or -1. */
int64_t xidex_record_extent(const void *p);

/* The bytes from p, handed to Python, are about to be freed: 1 when that is remembered, 0 when it
 * cannot be (no memory), and then they must not be freed. */
int xidex_memory_gone(const void *p, size_t bytes);
/* p lies in memory that was handed to Python and freed since (whatever the module has made there
 * again: live memory of the module is looked up first). */
int xidex_memory_is_gone(const void *p);

#ifdef __cplusplus
}
#endif
#endif
