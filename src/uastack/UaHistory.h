#pragma once
// The history part of the C-style interface: the record of operations through which the server
// reads stored values of a node (a history data backend), the gathering where historized
// variables are registered with their backend, and the history database over a gathering that
// the configuration's `historyDatabase` takes. Included by Ua.h.

extern "C" {

typedef enum {
    UA_TIMESTAMPSTORETURN_SOURCE = 0,
    UA_TIMESTAMPSTORETURN_SERVER = 1,
    UA_TIMESTAMPSTORETURN_BOTH = 2,
    UA_TIMESTAMPSTORETURN_NEITHER = 3
} UA_TimestampsToReturn;

// How a backend matches a time to an index.
typedef enum {
    MATCH_EQUAL = 0,
    MATCH_AFTER = 1,
    MATCH_EQUAL_OR_AFTER = 2,
    MATCH_BEFORE = 3,
    MATCH_EQUAL_OR_BEFORE = 4
} MatchStrategy;

typedef struct {
    UA_UInt32 min;
    UA_UInt32 max;
} UA_NumericRangeDimension;

// An index range of a read (no dimensions: the whole value).
typedef struct {
    size_t dimensionsSize;
    UA_NumericRangeDimension* dimensions;
} UA_NumericRange;

// Stored values of a node addressed by index numbers. The server reads through firstIndex,
// lastIndex, getDateTimeMatch, getResultSize and copyDataValues; getEnd gives the index that
// stands for "nothing found". Every operation receives the server, the backend's context, the
// session (id and context) and the node.
typedef struct UA_HistoryDataBackend {
    void* context;
    // Clean-up of the context, called once when the history database is cleared.
    void (*deleteMembers)(struct UA_HistoryDataBackend* backend);
    // For values the server would store itself; this server stores none and never calls it.
    UA_StatusCode (*serverSetHistoryData)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                          void* sessionContext, const UA_NodeId* nodeId, UA_Boolean historizing,
                                          const UA_DataValue* value);
    // A whole read in one call; not used by this server (null allowed).
    UA_StatusCode (*getHistoryData)(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext,
                                    const struct UA_HistoryDataBackend* backend, const UA_DateTime start,
                                    const UA_DateTime end, const UA_NodeId* nodeId, size_t maxSizePerResponse,
                                    UA_UInt32 numValuesPerNode, UA_Boolean returnBounds,
                                    UA_TimestampsToReturn timestampsToReturn, UA_NumericRange range,
                                    UA_Boolean releaseContinuationPoints, const UA_ByteString* continuationPoint,
                                    UA_ByteString* outContinuationPoint, size_t* valuesSize, UA_DataValue** values);
    size_t (*getDateTimeMatch)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId, void* sessionContext,
                               const UA_NodeId* nodeId, const UA_DateTime timestamp, const MatchStrategy strategy);
    size_t (*getEnd)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId, void* sessionContext,
                     const UA_NodeId* nodeId);
    size_t (*lastIndex)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId, void* sessionContext,
                        const UA_NodeId* nodeId);
    size_t (*firstIndex)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId, void* sessionContext,
                         const UA_NodeId* nodeId);
    size_t (*getResultSize)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId, void* sessionContext,
                            const UA_NodeId* nodeId, size_t startIndex, size_t endIndex);
    // Copies at most valueSize values of [startIndex, endIndex] into `values`, from where the
    // incoming continuation point says; sets an outgoing one (malloc'ed) when values remain.
    UA_StatusCode (*copyDataValues)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                    void* sessionContext, const UA_NodeId* nodeId, size_t startIndex, size_t endIndex,
                                    UA_Boolean reverse, size_t valueSize, UA_NumericRange range,
                                    UA_Boolean releaseContinuationPoints, const UA_ByteString* continuationPoint,
                                    UA_ByteString* outContinuationPoint, size_t* providedValues,
                                    UA_DataValue* values);
    const UA_DataValue* (*getDataValue)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                        void* sessionContext, const UA_NodeId* nodeId, size_t index);
    UA_Boolean (*boundSupported)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                 void* sessionContext, const UA_NodeId* nodeId);
    UA_Boolean (*timestampsToReturnSupported)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                              void* sessionContext, const UA_NodeId* nodeId,
                                              const UA_TimestampsToReturn timestampsToReturn);
    UA_StatusCode (*insertDataValue)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                     void* sessionContext, const UA_NodeId* nodeId, const UA_DataValue* value);
    UA_StatusCode (*replaceDataValue)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                      void* sessionContext, const UA_NodeId* nodeId, const UA_DataValue* value);
    UA_StatusCode (*updateDataValue)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                     void* sessionContext, const UA_NodeId* nodeId, const UA_DataValue* value);
    UA_StatusCode (*removeDataValue)(UA_Server* server, void* hdbContext, const UA_NodeId* sessionId,
                                     void* sessionContext, const UA_NodeId* nodeId, UA_DateTime startTimestamp,
                                     UA_DateTime endTimestamp);
} UA_HistoryDataBackend;

typedef enum {
    // This server stores no values itself: with every strategy the application fills the
    // backend's store.
    UA_HISTORIZINGUPDATESTRATEGY_USER = 0,
    UA_HISTORIZINGUPDATESTRATEGY_VALUESET = 1,
    UA_HISTORIZINGUPDATESTRATEGY_POLL = 2
} UA_HistorizingUpdateStrategy;

typedef struct {
    UA_HistoryDataBackend historizingBackend;
    size_t maxHistoryDataResponseSize;            // values per node and response (0: 1000)
    UA_HistorizingUpdateStrategy historizingUpdateStrategy;
    size_t pollingInterval;
    void* userContext;
} UA_HistorizingNodeIdSettings;

// Where historized nodes are registered with the backend that holds their values.
typedef struct UA_HistoryDataGathering {
    void* context;
    void (*deleteMembers)(struct UA_HistoryDataGathering* gathering);
    // Registers (or re-registers) a node; the settings are copied.
    UA_StatusCode (*registerNodeId)(UA_Server* server, void* hdgContext, const UA_NodeId* nodeId,
                                    const UA_HistorizingNodeIdSettings setting);
    // The settings a node was registered with, or null.
    const UA_HistorizingNodeIdSettings* (*getHistorizingSetting)(UA_Server* server, void* hdgContext,
                                                                 const UA_NodeId* nodeId);
} UA_HistoryDataGathering;

// A gathering that keeps the registrations in memory; `initialNodeIdStoreSize` is a size hint.
UA_HistoryDataGathering UA_HistoryDataGathering_Default(size_t initialNodeIdStoreSize);
// The history database over a gathering (which it takes over): HistoryRead with raw details
// reads each registered node through its backend. Clearing it clears the gathering and calls the
// clean-up hook of each distinct backend context once.
UA_HistoryDatabase UA_HistoryDatabase_default(UA_HistoryDataGathering gathering);

}  // extern "C"
