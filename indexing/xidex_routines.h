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
int DPGetCurrentImage(float *img, int rows, int cols);
int DPListPatternImage(float *image, int nrow, int ncol, float cx, float cy, float angle,
                       float scale, float width, short mode);

/* peak search */
int prepareSearch(float cx, float cy, float rad, int *rows, int *cols, const char *kernel);
void getImageCenter(float *x, float *y);
int searchXPeaks(float a, float tau);
int getExpImagePeaks(void);

/* Bytes that may be written from p when p lies in memory of the module (an element buffer, a
 * record made from Python, a global), else -1. */
long long xidex_memory_extent(const void *p);

/* indexing */
int indexXPeaks(float rmin, float foption, float sel, float layer, float gx, float gy, float grows,
                float grad, float smooth);
int printIndexDetails(void);

#ifdef __cplusplus
}
#endif
#endif
