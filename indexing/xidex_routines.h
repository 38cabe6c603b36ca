/* Routines of the indexing module called from Python: the pattern database, the peak search and
 * the indexing.  (The image store's routines are in image_store.h.) */
#ifndef XIDEX_ROUTINES_H
#define XIDEX_ROUTINES_H

#include "xidex_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* pattern database */
int readDPDB(const char *path, int *rows, int *cols);
int DPGetMask(short *mask, int n);
short DPListMaskSelect(int x, int y);
int getDPListKDif(struct KDIFDISK *out, int n);
int getXKDif(struct KDIFDISK *out, int n);
/* whether the routine takes a display list of n records (else it refuses without writing) */
int getDPListKDif_accepts(int n);
int getXKDif_accepts(int n);
int DPGetCurrentImage(float *img, int rows, int cols);
int DPListPatternImage(float *image, int nrow, int ncol, float cx, float cy, float angle,
                       float scale, float width, short mode);

/* peak search */
int prepareSearch(float cx, float cy, float rad, int *rows, int *cols, const char *kernel);
void getImageCenter(float *x, float *y);
int searchXPeaks(float a, float tau);
int getExpImagePeaks(void);

/* Memory designated from Python by a wrapped pointer: refused (1) when it is missing, freed
 * since the module handed it out, or live memory of the module shorter than `bytes`; taken (0)
 * when it is live and long enough or memory the module never made, which is the caller's. */
int xidex_memory_refused(const void *p, long long bytes);
/* A record of that size: refused (1) when it is missing, freed, or live memory of the module that
 * is no such record; memory the module never made is taken as the caller gives it. */
int xidex_record_refused_at(const void *record, long long bytes);

/* indexing */
int indexXPeaks(float rmin, float foption, float sel, float layer, float gx, float gy, float grows,
                float grad, float smooth);
int printIndexDetails(void);

#ifdef __cplusplus
}
#endif
#endif
