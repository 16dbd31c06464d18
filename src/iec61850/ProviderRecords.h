/* Records of the provider protocol between libmmsprov (and mmsfilecli) and mmsprovd.
 *
 * One TCP connection carries one association with one IED. Every request is an int32 service
 * code followed by its body; replies carry no code. Integers are int32 in the host's byte order
 * (both ends run on one machine); records are packed; a char[N] field holds a NUL-terminated
 * text and its receiver cuts a text that fills the field at N - 1 bytes. A counted string is an
 * int32 length and exactly that many bytes; a list of counted strings ends with a length of 0.
 *
 * Shared by the client library and the daemon; plain C so that C programs can include it. */
#ifndef LUMOX_IEC61850_PROVIDER_RECORDS_H
#define LUMOX_IEC61850_PROVIDER_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define PROVIDER_STATIC_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define PROVIDER_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Service codes; codes 2, 5 to 9 and all others are unknown to the daemon. */
enum ProviderService {
    SERVICE_ASSOCIATE = 1,                     /* AssociateRecord -> int32 status */
    SERVICE_RELEASE = 3,                       /* nothing; the daemon closes 5 s later */
    SERVICE_TEST = 4,                          /* nothing -> int32 status */
    SERVICE_GET_SERVER_DIRECTORY = 10,         /* int32 directory class -> DirectoryResponse */
    SERVICE_GET_LOGICAL_DEVICE_DIRECTORY = 20, /* char[512] logical device -> DirectoryResponse */
    SERVICE_GET_LOGICAL_NODE_DIRECTORY = 30,   /* LogicalNodeDirectoryRequest -> DirectoryResponse */
    SERVICE_GET_DATA_VALUES = 40,              /* DataRequest -> TextResponse */
    SERVICE_SET_DATA_VALUES = 41,              /* DataWriteRequest -> TextResponse */
    SERVICE_GET_DATA_DEFINITION = 43,          /* DataRequest -> TextResponse */
    SERVICE_CREATE_DATA_SET = 52,              /* counted name, counted members, 0 -> int32 status */
    SERVICE_DELETE_DATA_SET = 53,              /* char[512] data set reference -> int32 status */
    SERVICE_GET_DATA_SET_DIRECTORY = 54,       /* DataSetDirectoryRequest -> DirectoryResponse */
    SERVICE_REPORT = 80,                       /* ReportRequest -> ReportRecord per entry asked */
    SERVICE_REPORT_MMS = 81,                   /* as 80, for the information report queue */
    SERVICE_GET_FILE_ATTRIBUTE_VALUES = 200,   /* char[256] -> FileAttributeResponse */
    SERVICE_GET_FILE = 201,                    /* counted name, int32 size -> int32 status, bytes */
    SERVICE_DELETE_FILE = 202,                 /* char[256] file name -> int32 status */
    SERVICE_GET_UTC_TIME = 300,                /* nothing -> UtcTimeResponse */
    SERVICE_MMS_READ = 301,                    /* counted prefix, counted components, 0 */
    SERVICE_MMS_WRITE = 302,                   /* counted prefix, pairs of component and value, 0 */
    SERVICE_REPORT_QUEUE_SIZE = 305            /* nothing -> int32 queued report entries */
};

/* Sizes and limits both ends hold. */
enum ProviderLimits {
    PROVIDER_NAME_SIZE = 512,          /* logical device, node, references, list elements */
    PROVIDER_FILE_NAME_SIZE = 256,     /* file and directory names */
    PROVIDER_TEXT_SIZE = 4096,         /* value texts */
    PROVIDER_FC_SIZE = 4,              /* functional constraint, at most 3 characters */
    PROVIDER_FILE_ENTRY_SIZE = 320,    /* "%s,%ld,%s" of name, size and time */
    PROVIDER_TIME_SIZE = 40,           /* time texts */
    PROVIDER_FILE_SIZE_MAX = 2000000,  /* largest file of SERVICE_GET_FILE */
    PROVIDER_LIST_MAX = 2048,          /* members and components the daemon keeps */
    PROVIDER_REPORT_COUNT_MAX = 500,   /* records of one SERVICE_REPORT */
    PROVIDER_MMS_WRITE_MAX = 15,       /* variables of one SERVICE_MMS_WRITE */
    PROVIDER_SELECTOR_SIZE = 50,       /* bytes of a presentation, session or transport selector */
    PROVIDER_AP_TITLE_ARCS = 9         /* arcs of an AP title */
};

/* Statuses of the protocol itself; 0 is success, 1 to 17 and 100 are the daemon's MMS errors. */
enum ProviderStatus {
    ERROR_SERVICE_ARGUMENT = -1000, /* the daemon refused the arguments */
    ERROR_NO_REPORT = -700          /* no report entry within the wait */
};

#pragma pack(push, 1)

/* The association: written by the client after connecting, read whole by the daemon. */
typedef struct AssociateRecord {
    int32_t timeoutMs;                 /* association and every later MMS request; under 1000 -> 1000 */
    uint8_t iedAddress[4];             /* IPv4 of the IED, first byte = first number */
    uint8_t providerAddress[4];        /* IPv4 of the daemon, which the client connects to */
    int32_t providerPort;              /* TCP port of the daemon */
    int32_t aeInvocationId;
    int32_t aeQualifier;
    int32_t apInvocationId;
    int32_t apTitleArcCount;           /* 0 to 9 */
    int32_t apTitle[PROVIDER_AP_TITLE_ARCS];
    uint8_t pSelectorLength;           /* 0 leaves the MMS layer's default selector */
    uint8_t pSelector[PROVIDER_SELECTOR_SIZE];
    uint8_t sSelectorLength;
    uint8_t sSelector[PROVIDER_SELECTOR_SIZE];
    uint8_t tSelectorLength;
    uint8_t tSelector[PROVIDER_SELECTOR_SIZE];
} AssociateRecord;

/* Reply of 10, 20, 30 and 54: one entry of a listing, repeated while moreFollows is 1. */
typedef struct DirectoryResponse {
    int32_t status;
    int32_t moreFollows;
    char entry[PROVIDER_NAME_SIZE];    /* empty when the status is not 0 */
} DirectoryResponse;

typedef struct LogicalNodeDirectoryRequest {
    char logicalDevice[PROVIDER_NAME_SIZE];
    char logicalNode[PROVIDER_NAME_SIZE];
    int32_t acsiClass;                 /* 0 to 10 */
    char functionalConstraint[PROVIDER_FC_SIZE]; /* with class 0 only; empty for all */
} LogicalNodeDirectoryRequest;

typedef struct DataSetDirectoryRequest {
    char logicalDevice[PROVIDER_NAME_SIZE];
    char logicalNode[PROVIDER_NAME_SIZE];
    char dataSetName[PROVIDER_NAME_SIZE]; /* "@..." names a data set of the association */
} DataSetDirectoryRequest;

/* Services 40 and 43. */
typedef struct DataRequest {
    char logicalDevice[PROVIDER_NAME_SIZE];
    char logicalNode[PROVIDER_NAME_SIZE];
    char functionalConstraint[PROVIDER_FC_SIZE]; /* "ST", "MX", "BR", "RP", "GO", "CO", ... */
    char reference[PROVIDER_NAME_SIZE];          /* inside the node, may hold "$" parts */
    char secondReference[PROVIDER_NAME_SIZE];    /* "Oper", "SBO", "SBOw", "Cancel" or empty */
} DataRequest;

/* Service 41. */
typedef struct DataWriteRequest {
    DataRequest request;
    char value[PROVIDER_TEXT_SIZE];    /* value text */
} DataWriteRequest;

/* Reply of 40, 41 and 43. */
typedef struct TextResponse {
    int32_t status;
    char text[PROVIDER_TEXT_SIZE];
} TextResponse;

/* Services 80 and 81. */
typedef struct ReportRequest {
    int32_t waitSeconds;               /* used with count 0 only */
    int32_t count;                     /* 0 to 500 */
} ReportRequest;

/* One report member or information report variable as the client library hands it over. */
typedef struct IEC61850_REPORT_DATA {
    char timeOfEntry[PROVIDER_TIME_SIZE];  /* "%02d/%02d/%04d_%02d:%02d:%02d.%03d"; first member */
    char reportId[PROVIDER_NAME_SIZE];     /* RptID; first member */
    char dataSetName[PROVIDER_NAME_SIZE];  /* DatSet; first member */
    int32_t sequenceNumber;                /* SqNum; -1 in later members */
    int32_t subSequenceNumber;             /* SubSeqNum; -1 likewise */
    int32_t configurationRevision;         /* ConfRev; -1 likewise */
    int32_t moreSegmentsFollow;            /* 0 or 1; -1 likewise */
    int32_t bufferOverflow;                /* 0 or 1; -1 likewise */
    char memberName[PROVIDER_NAME_SIZE];   /* data reference or variable name; may be empty */
    int32_t memberIndex;                   /* position in the data set; -1 with a name */
    char value[PROVIDER_TEXT_SIZE];        /* value text or "error, ..." */
    char reasons[PROVIDER_NAME_SIZE];      /* "[data-change|integrity]" or empty */
    char entryId[PROVIDER_NAME_SIZE];      /* "'0011223344556677'"; first member */
} IEC61850_REPORT_DATA;

/* One entry of the daemon's report queues. */
typedef struct ReportQueueEntry {
    int32_t moreData;                  /* 1 while further members of the same report follow */
    IEC61850_REPORT_DATA data;
} ReportQueueEntry;

/* One record of the reply of 80 and 81. */
typedef struct ReportRecord {
    int32_t status;
    ReportQueueEntry entry;
} ReportRecord;

/* Reply of 200, repeated while moreFollows is 1. */
typedef struct FileAttributeResponse {
    int32_t status;
    int32_t moreFollows;
    char entry[PROVIDER_FILE_ENTRY_SIZE]; /* "%s,%ld,%s" of name, size and time */
} FileAttributeResponse;

/* Reply of 300. */
typedef struct UtcTimeResponse {
    int32_t status;
    char time[PROVIDER_TIME_SIZE];
} UtcTimeResponse;

#pragma pack(pop)

PROVIDER_STATIC_ASSERT(sizeof(AssociateRecord) == 221, "AssociateRecord size");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, iedAddress) == 4, "AssociateRecord.iedAddress");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, providerAddress) == 8, "AssociateRecord.providerAddress");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, providerPort) == 12, "AssociateRecord.providerPort");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, aeInvocationId) == 16, "AssociateRecord.aeInvocationId");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, aeQualifier) == 20, "AssociateRecord.aeQualifier");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, apInvocationId) == 24, "AssociateRecord.apInvocationId");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, apTitleArcCount) == 28, "AssociateRecord.apTitleArcCount");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, apTitle) == 32, "AssociateRecord.apTitle");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, pSelectorLength) == 68, "AssociateRecord.pSelectorLength");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, pSelector) == 69, "AssociateRecord.pSelector");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, sSelectorLength) == 119, "AssociateRecord.sSelectorLength");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, sSelector) == 120, "AssociateRecord.sSelector");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, tSelectorLength) == 170, "AssociateRecord.tSelectorLength");
PROVIDER_STATIC_ASSERT(offsetof(AssociateRecord, tSelector) == 171, "AssociateRecord.tSelector");

PROVIDER_STATIC_ASSERT(sizeof(DirectoryResponse) == 520, "DirectoryResponse size");
PROVIDER_STATIC_ASSERT(offsetof(DirectoryResponse, moreFollows) == 4, "DirectoryResponse.moreFollows");
PROVIDER_STATIC_ASSERT(offsetof(DirectoryResponse, entry) == 8, "DirectoryResponse.entry");

PROVIDER_STATIC_ASSERT(sizeof(LogicalNodeDirectoryRequest) == 1032, "LogicalNodeDirectoryRequest size");
PROVIDER_STATIC_ASSERT(offsetof(LogicalNodeDirectoryRequest, logicalNode) == 512, "LogicalNodeDirectoryRequest.logicalNode");
PROVIDER_STATIC_ASSERT(offsetof(LogicalNodeDirectoryRequest, acsiClass) == 1024, "LogicalNodeDirectoryRequest.acsiClass");
PROVIDER_STATIC_ASSERT(offsetof(LogicalNodeDirectoryRequest, functionalConstraint) == 1028,
                       "LogicalNodeDirectoryRequest.functionalConstraint");

PROVIDER_STATIC_ASSERT(sizeof(DataSetDirectoryRequest) == 1536, "DataSetDirectoryRequest size");
PROVIDER_STATIC_ASSERT(offsetof(DataSetDirectoryRequest, logicalNode) == 512, "DataSetDirectoryRequest.logicalNode");
PROVIDER_STATIC_ASSERT(offsetof(DataSetDirectoryRequest, dataSetName) == 1024, "DataSetDirectoryRequest.dataSetName");

PROVIDER_STATIC_ASSERT(sizeof(DataRequest) == 2052, "DataRequest size");
PROVIDER_STATIC_ASSERT(offsetof(DataRequest, logicalNode) == 512, "DataRequest.logicalNode");
PROVIDER_STATIC_ASSERT(offsetof(DataRequest, functionalConstraint) == 1024, "DataRequest.functionalConstraint");
PROVIDER_STATIC_ASSERT(offsetof(DataRequest, reference) == 1028, "DataRequest.reference");
PROVIDER_STATIC_ASSERT(offsetof(DataRequest, secondReference) == 1540, "DataRequest.secondReference");

PROVIDER_STATIC_ASSERT(sizeof(DataWriteRequest) == 6148, "DataWriteRequest size");
PROVIDER_STATIC_ASSERT(offsetof(DataWriteRequest, value) == 2052, "DataWriteRequest.value");

PROVIDER_STATIC_ASSERT(sizeof(TextResponse) == 4100, "TextResponse size");
PROVIDER_STATIC_ASSERT(offsetof(TextResponse, text) == 4, "TextResponse.text");

PROVIDER_STATIC_ASSERT(sizeof(ReportRequest) == 8, "ReportRequest size");
PROVIDER_STATIC_ASSERT(offsetof(ReportRequest, count) == 4, "ReportRequest.count");

PROVIDER_STATIC_ASSERT(sizeof(IEC61850_REPORT_DATA) == 6720, "IEC61850_REPORT_DATA size");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, reportId) == 40, "IEC61850_REPORT_DATA.reportId");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, dataSetName) == 552, "IEC61850_REPORT_DATA.dataSetName");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, sequenceNumber) == 1064, "IEC61850_REPORT_DATA.sequenceNumber");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, subSequenceNumber) == 1068,
                       "IEC61850_REPORT_DATA.subSequenceNumber");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, configurationRevision) == 1072,
                       "IEC61850_REPORT_DATA.configurationRevision");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, moreSegmentsFollow) == 1076,
                       "IEC61850_REPORT_DATA.moreSegmentsFollow");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, bufferOverflow) == 1080, "IEC61850_REPORT_DATA.bufferOverflow");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, memberName) == 1084, "IEC61850_REPORT_DATA.memberName");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, memberIndex) == 1596, "IEC61850_REPORT_DATA.memberIndex");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, value) == 1600, "IEC61850_REPORT_DATA.value");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, reasons) == 5696, "IEC61850_REPORT_DATA.reasons");
PROVIDER_STATIC_ASSERT(offsetof(IEC61850_REPORT_DATA, entryId) == 6208, "IEC61850_REPORT_DATA.entryId");

PROVIDER_STATIC_ASSERT(sizeof(ReportQueueEntry) == 6724, "ReportQueueEntry size");
PROVIDER_STATIC_ASSERT(offsetof(ReportQueueEntry, data) + offsetof(IEC61850_REPORT_DATA, value) == 1604,
                       "ReportQueueEntry value");
PROVIDER_STATIC_ASSERT(offsetof(ReportQueueEntry, data) + offsetof(IEC61850_REPORT_DATA, entryId) == 6212,
                       "ReportQueueEntry entry identifier");

PROVIDER_STATIC_ASSERT(sizeof(ReportRecord) == 6728, "ReportRecord size");
PROVIDER_STATIC_ASSERT(offsetof(ReportRecord, entry) == 4, "ReportRecord.entry");

PROVIDER_STATIC_ASSERT(sizeof(FileAttributeResponse) == 328, "FileAttributeResponse size");
PROVIDER_STATIC_ASSERT(offsetof(FileAttributeResponse, entry) == 8, "FileAttributeResponse.entry");

PROVIDER_STATIC_ASSERT(sizeof(UtcTimeResponse) == 44, "UtcTimeResponse size");
PROVIDER_STATIC_ASSERT(offsetof(UtcTimeResponse, time) == 4, "UtcTimeResponse.time");

#ifdef __cplusplus
}
#endif

#endif
