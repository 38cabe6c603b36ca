/* Records of the indexing module shown to Python.  This header is read by the C wrapper, by the
 * C++ routines and by the wrapper generator; it holds nothing but the records, the constants and
 * the two globals reachable through cvar. */
#ifndef XIDEX_RECORDS_H
#define XIDEX_RECORDS_H

#define MAX_IMAGESIZE 512
#define MIN_IMAGESIZE 100
#define DEF_KERNEL_SIZE 6

/* image element type codes: 1..10 one layer, 11.. several layers */
#define Q_INT 1
#define QY_INT 11
#define Q_FLOAT 2
#define QY_FLOAT 12
#define Q_DOUBLE 4
#define QY_DOUBLE 14

/* Header of an image file and of every in-memory image: four little-endian 16-bit fields. */
typedef struct HEADER {
    unsigned short ncol;   /* length of a row (fastest index) */
    unsigned short nrow;
    unsigned short nlayer;
    unsigned short type;   /* element type code */
} HEADER;

/* One image or image stack: element (row r, column c) of layer L at (L*nrow + r)*ncol + c. */
typedef struct IMAGE {
    HEADER h;
    int ilayer;  /* selected layer */
    int rmode;   /* experimental image: 2 = every layer held; template: 1 Gaussian, 2 from a file */
    void *data;  /* element buffer, or none */
} IMAGE;

/* Controls of the peak search and the indexing. */
typedef struct EDCONTROLS {
    float alpha;
    float cc;
    float sigma;
    float img_center[2];
} edc_t;

/* One spot or disk of a display list. */
typedef struct KDIFDISK {
    double cx;
    double cy;
    double rad;
    short indx[3];
    short ktype;
} kdif_t;

#ifdef __cplusplus
extern "C" {
#endif
extern IMAGE ximg;   /* the experimental image or stack */
extern edc_t edc;    /* the indexing controls */
#ifdef __cplusplus
}
#endif

#endif
