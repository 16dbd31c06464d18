/* A C program linked against libmmsprov.so.0: every exported name resolves, and the library
 * answers without a daemon. */
#include <stdio.h>
#include <string.h>

#include "iec61850/ProviderClient.h"

/* Wrapped in do/while (0) so the macro is a single statement and can be the unbraced body of a for
   loop. A failed condition prints its own text and returns 1 from the enclosing function, so main
   stops at the first failure with a nonzero exit status. */
#define CHECK(condition)                                          \
    do {                                                          \
        if (!(condition)) {                                       \
            fprintf(stderr, "failed: %s\n", #condition);          \
            return 1;                                             \
        }                                                         \
    } while (0)

int main(void) {
    /* Taking an address makes this program depend on that symbol, so a missing export already
       fails the link or the load. An export that is not listed here is not covered by the loop. */
    const void* functions[] = {
        (const void*)iec61850_init, (const void*)iec61850_version, (const void*)iec61850_associate,
        (const void*)iec61850_release, (const void*)iec61850_test, (const void*)iec61850_getServerDirectory,
        (const void*)iec61850_getLogicalDeviceDirectory, (const void*)iec61850_getLogicalNodeDirectory,
        (const void*)iec61850_getDataSetDirectory, (const void*)iec61850_getDataValues,
        (const void*)iec61850_setDataValues, (const void*)iec61850_getDataDefinition,
        (const void*)iec61850_getBrcbValues, (const void*)iec61850_setBrcbValues,
        (const void*)iec61850_getUrcbValues, (const void*)iec61850_setUrcbValues,
        (const void*)iec61850_getGocbValues, (const void*)iec61850_select, (const void*)iec61850_selectWithValue,
        (const void*)iec61850_operate, (const void*)iec61850_cancel, (const void*)iec61850_createDataSet,
        (const void*)iec61850_deleteDataSet, (const void*)iec61850_report, (const void*)iec61850_reportMms,
        (const void*)iec61850_reportQueueSize, (const void*)iec61850_getFileAttributeValues,
        (const void*)iec61850_getFile, (const void*)iec61850_deleteFile, (const void*)iec61850_getUtcTime,
        (const void*)mms_read, (const void*)mms_write, (const void*)mmsprov_set_io_limit,
    };
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) CHECK(functions[i] != NULL);

    char version[8];
    /* These two checks must come before the first init: UeInit starts at 1 and a successful init
       sets it to 0. */
    CHECK(UeInit == 1);
    CHECK(iec61850_test(0) == ERROR_USER_SOCKET);
    CHECK(iec61850_init() == 0);
    /* A second init is refused with ERROR_INIT and leaves UeInit at 0. */
    CHECK(iec61850_init() == ERROR_INIT);
    CHECK(UeInit == 0);
    iec61850_version(version, sizeof version);
    CHECK(strcmp(version, "0.1") == 0);
    CHECK(UserConnections[0].isFree == 1 && UserConnections[299].isFree == 1);
    CHECK(pthread_mutex_lock(&ConnectionsMutex) == 0);
    CHECK(pthread_mutex_unlock(&ConnectionsMutex) == 0);
    /* 300 is one past the slot 299 checked above and is rejected as an ID, while slot 0 is a valid
       ID without an association. */
    CHECK(iec61850_test(300) == ERROR_ID);
    CHECK(iec61850_test(0) == ERROR_USER_SOCKET);
    /* The sizes pin the record layout that C callers share with the library. A size is a multiple
       of its type's alignment, so an odd 221 also means AssociateRecord has no alignment padding
       at its end. */
    CHECK(sizeof(AssociateRecord) == 221 && sizeof(ReportRecord) == 6728);
    puts("ok");
    return 0;
}
