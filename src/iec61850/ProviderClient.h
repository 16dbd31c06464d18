/* libmmsprov.so.0: the client side of the provider protocol, as flat C functions.
 *
 * A process-wide table of 300 connection slots, one TCP connection to mmsprovd per slot.
 * iec61850_init once, iec61850_associate hands out a slot index (0 to 299), every service
 * function names it, iec61850_release ends it. Every function returns 0 for success, a negative
 * library error below, or the status the daemon put in its reply. Any thread may call any
 * function: each exchange holds its slot's mutex from the service code to the last reply byte.
 *
 * Text arguments fill fixed fields: logical device, node, references and names at most 511
 * characters, functional constraint 3, file names 255, value texts 4095. Output texts are
 * caller buffers of the reply field's size: 512 for directory entries and mms_read, 4096 for
 * value texts, 320 for file entries, 40 for the time. */
#ifndef LUMOX_IEC61850_PROVIDER_CLIENT_H
#define LUMOX_IEC61850_PROVIDER_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#include "iec61850/ProviderRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MMSPROV_EXPORT __attribute__((visibility("default")))

enum { MMSPROV_CONNECTIONS = 300 };

/* Errors of the library itself. */
enum MmsProvError {
    ERROR_SOCKET_IO = -100,          /* a socket read or write failed, timed out or met the end */
    ERROR_PROVIDER_SOCKET = -603,    /* socket() failed in iec61850_associate */
    ERROR_PROVIDER_CONNECT = -604,   /* connecting to the daemon failed */
    ERROR_WRITE_REQ_SERVICE = -605,  /* writing the service code or a counted element failed */
    ERROR_WRITE_REQ_ATTR = -606,     /* writing the fixed request record failed */
    ERROR_READ_CONF = -607,          /* reading the reply failed, or its length is out of range */
    ERROR_ID = -608,                 /* connection index outside 0 to 299 */
    ERROR_USER_SOCKET = -609,        /* the slot is not associated */
    ERROR_MUTEX_INIT = -610,
    ERROR_MUTEX_LOCK = -611,
    ERROR_MUTEX_UNLOCK = -612,       /* replaces any earlier result */
    ERROR_INIT = -613,               /* iec61850_init was already called */
    ERROR_NO_CONNECTIONS = -614,     /* all 300 slots are associated */
    ERROR_CLOSE_RELEASE = -615,      /* closing the socket at release failed */
    ERROR_CLOSE = -617,              /* not returned */
    ERROR_ATTR = -618,               /* a required argument is null or does not fit */
    ERROR_OPERATE = -619,            /* not returned */
    ERROR_ANSWER_TOO_LONG = -627     /* mms_read's answer is 512 bytes or longer */
};

/* One connection slot. The first three fields keep their order. */
typedef struct ConnectionSlot {
    int32_t isFree;                  /* 1 free, 0 associated */
    int32_t socket;
    pthread_mutex_t mutex;           /* serialises the exchanges on this slot */
    int32_t ioLimitMs;               /* set by mmsprov_set_io_limit; 0: the default below */
    int32_t defaultIoLimitMs;        /* max(30 s, 10 x the association's time-out) */
} ConnectionSlot;

MMSPROV_EXPORT extern ConnectionSlot UserConnections[MMSPROV_CONNECTIONS];
MMSPROV_EXPORT extern pthread_mutex_t ConnectionsMutex; /* guards taking and freeing slots */
MMSPROV_EXPORT extern int32_t UeInit;                   /* 1 until the first iec61850_init */

/* Set-up and connection. */
MMSPROV_EXPORT int iec61850_init(void);
MMSPROV_EXPORT void iec61850_version(char* text, unsigned size);
MMSPROV_EXPORT int iec61850_associate(const AssociateRecord* record, int* index);
MMSPROV_EXPORT int iec61850_release(unsigned index);
MMSPROV_EXPORT int iec61850_test(unsigned index);

/* Each socket read or write of the slot gives up after ms milliseconds (plus the report wait
 * of iec61850_report); 0 or less returns to the default of the association. Lasts until the
 * release. */
MMSPROV_EXPORT int mmsprov_set_io_limit(int index, int ms);

/* Directories: one entry per call, repeated while *moreFollows is 1. */
MMSPROV_EXPORT int iec61850_getServerDirectory(int index, int directoryClass, int* moreFollows, char* entry);
MMSPROV_EXPORT int iec61850_getLogicalDeviceDirectory(int index, const char* logicalDevice, int* moreFollows,
                                                      char* entry);
MMSPROV_EXPORT int iec61850_getLogicalNodeDirectory(int index, const char* logicalDevice, const char* logicalNode,
                                                    int acsiClass, const char* functionalConstraint,
                                                    int* moreFollows, char* entry);
MMSPROV_EXPORT int iec61850_getDataSetDirectory(int index, const char* logicalDevice, const char* logicalNode,
                                                const char* dataSetName, int* moreFollows, char* entry);

/* Data values. setDataValues sends value and receives the reply's text in the same buffer. */
MMSPROV_EXPORT int iec61850_getDataValues(int index, const char* logicalDevice, const char* logicalNode,
                                          const char* functionalConstraint, const char* reference,
                                          const char* secondReference, char* text);
MMSPROV_EXPORT int iec61850_setDataValues(int index, const char* logicalDevice, const char* logicalNode,
                                          const char* functionalConstraint, const char* reference,
                                          const char* secondReference, char* value);
MMSPROV_EXPORT int iec61850_getDataDefinition(int index, const char* logicalDevice, const char* logicalNode,
                                              const char* functionalConstraint, const char* reference,
                                              const char* secondReference, char* text);
MMSPROV_EXPORT int iec61850_getBrcbValues(int index, const char* logicalDevice, const char* logicalNode,
                                          const char* reference, const char* secondReference, char* text);
MMSPROV_EXPORT int iec61850_setBrcbValues(int index, const char* logicalDevice, const char* logicalNode,
                                          const char* reference, const char* secondReference, char* text);
MMSPROV_EXPORT int iec61850_getUrcbValues(int index, const char* logicalDevice, const char* logicalNode,
                                          const char* reference, const char* secondReference, char* text);
MMSPROV_EXPORT int iec61850_setUrcbValues(int index, const char* logicalDevice, const char* logicalNode,
                                          const char* reference, const char* secondReference, char* text);
MMSPROV_EXPORT int iec61850_getGocbValues(int index, const char* logicalDevice, const char* logicalNode,
                                          const char* reference, const char* secondReference, char* text);

/* Controls. controlValue is the value's text in, and the daemon's error text out. */
MMSPROV_EXPORT int iec61850_select(int index, const char* logicalDevice, const char* logicalNode,
                                   const char* functionalConstraint, const char* reference, char* text);
MMSPROV_EXPORT int iec61850_selectWithValue(int index, const char* logicalDevice, const char* logicalNode,
                                            const char* functionalConstraint, const char* reference,
                                            char* controlValue, const char* time, const char* test,
                                            const char* check);
MMSPROV_EXPORT int iec61850_operate(int index, const char* logicalDevice, const char* logicalNode,
                                    const char* functionalConstraint, const char* reference, char* controlValue,
                                    const char* time, const char* test, const char* check);
MMSPROV_EXPORT int iec61850_cancel(int index, const char* logicalDevice, const char* logicalNode,
                                   const char* functionalConstraint, const char* reference, char* controlValue,
                                   const char* time, const char* test);

/* Data sets; members is a null-terminated array. */
MMSPROV_EXPORT int iec61850_createDataSet(int index, const char* reference, const char** members);
MMSPROV_EXPORT int iec61850_deleteDataSet(int index, const char* reference);

/* Reports. count 0 asks whether an entry is queued within waitSeconds (0, or -700 when none
 * came); count 1 to 500 takes that many entries into data (which may be null), stopping at the
 * first record whose status is not 0 and returning that status. */
MMSPROV_EXPORT int iec61850_report(int index, int waitSeconds, int* moreData, int count, IEC61850_REPORT_DATA* data);
MMSPROV_EXPORT int iec61850_reportMms(int index, int waitSeconds, int* moreData, int count,
                                      IEC61850_REPORT_DATA* data);
MMSPROV_EXPORT int iec61850_reportQueueSize(int index);

/* Files. size is the file's size as a decimal text; content holds at least that many bytes. */
MMSPROV_EXPORT int iec61850_getFileAttributeValues(int index, const char* path, char* entry, int* moreFollows);
MMSPROV_EXPORT int iec61850_getFile(int index, const char* name, const char* size, char* content);
MMSPROV_EXPORT int iec61850_deleteFile(int index, const char* name);

MMSPROV_EXPORT int iec61850_getUtcTime(unsigned index, char* time);

/* MMS access by name: prefix "$" component for each component of the null-terminated array.
 * mms_read's text holds the values joined by "," (status 0) or the error text. mms_write takes
 * at most 15 variables; an error text lands in values[0] (512 bytes), and results holds one
 * 4096-byte buffer per variable (null entries, or a null array, drop the results). */
MMSPROV_EXPORT int mms_read(int index, const char* prefix, const char** components, char* text);
MMSPROV_EXPORT int mms_write(int index, const char* prefix, const char** components, char** values,
                             char** results);

#ifdef __cplusplus
}
#endif

#endif
