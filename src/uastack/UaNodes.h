#pragma once
// The address-space part of the C-style interface: values, node attributes, two-phase node
// creation, methods, data sources, references, node deletion and the server-side reads,
// writes, paths and calls. Included by Ua.h.

extern "C" {

typedef int8_t UA_SByte;
typedef int16_t UA_Int16;
typedef float UA_Float;

#define UA_STATUSCODE_BADUSERACCESSDENIED 0x801F0000u
#define UA_STATUSCODE_BADNODEIDUNKNOWN 0x80340000u
#define UA_STATUSCODE_BADTYPEMISMATCH 0x80740000u
#define UA_STATUSCODE_BADNOTWRITABLE 0x803B0000u

typedef struct {
    UA_UInt16 namespaceIndex;
    UA_String name;
} UA_QualifiedName;

typedef struct {
    UA_String locale;
    UA_String text;
} UA_LocalizedText;

typedef enum {
    UA_VARIANT_DATA = 0,            // the variant owns `data` and frees it when cleared
    UA_VARIANT_DATA_NODELETE = 1    // `data` belongs to whoever set it; clearing leaves it alone
} UA_VariantStorageType;

// A value: `type` from UA_TYPES; `data` one malloc'ed element (arrayLength 0) or
// `arrayLength` elements. Empty when type is null.
typedef struct {
    const UA_DataType* type;
    size_t arrayLength;
    void* data;
    size_t arrayDimensionsSize;
    UA_UInt32* arrayDimensions;
    UA_VariantStorageType storageType;
} UA_Variant;

typedef struct {
    UA_Variant value;
    UA_DateTime sourceTimestamp;
    UA_DateTime serverTimestamp;
    UA_UInt16 sourcePicoseconds;
    UA_UInt16 serverPicoseconds;
    UA_StatusCode status;
    UA_Boolean hasValue, hasStatus, hasSourceTimestamp, hasServerTimestamp, hasSourcePicoseconds,
        hasServerPicoseconds;
} UA_DataValue;

typedef enum {
    UA_NODECLASS_UNSPECIFIED = 0,
    UA_NODECLASS_OBJECT = 1,
    UA_NODECLASS_VARIABLE = 2,
    UA_NODECLASS_METHOD = 4,
    UA_NODECLASS_OBJECTTYPE = 8,
    UA_NODECLASS_VARIABLETYPE = 16,
    UA_NODECLASS_REFERENCETYPE = 32,
    UA_NODECLASS_DATATYPE = 64,
    UA_NODECLASS_VIEW = 128
} UA_NodeClass;

#define UA_ACCESSLEVELMASK_READ 0x01
#define UA_ACCESSLEVELMASK_WRITE 0x02
#define UA_ACCESSLEVELMASK_HISTORYREAD 0x04

typedef struct {
    UA_LocalizedText displayName;
    UA_LocalizedText description;
    UA_Byte eventNotifier;
} UA_ObjectAttributes;

typedef struct {
    UA_LocalizedText displayName;
    UA_LocalizedText description;
    UA_Variant value;
    UA_NodeId dataType;
    UA_Int32 valueRank;
    size_t arrayDimensionsSize;
    UA_UInt32* arrayDimensions;
    UA_Byte accessLevel;
    UA_Byte userAccessLevel;
    UA_Double minimumSamplingInterval;
    UA_Boolean historizing;
} UA_VariableAttributes;

typedef struct {
    UA_LocalizedText displayName;
    UA_LocalizedText description;
    UA_Boolean executable;
    UA_Boolean userExecutable;
} UA_MethodAttributes;

typedef struct {
    UA_LocalizedText displayName;
    UA_LocalizedText description;
    UA_Boolean isAbstract;
} UA_ObjectTypeAttributes;

typedef struct {
    UA_LocalizedText displayName;
    UA_LocalizedText description;
    UA_Variant value;
    UA_NodeId dataType;
    UA_Int32 valueRank;
    size_t arrayDimensionsSize;
    UA_UInt32* arrayDimensions;
    UA_Boolean isAbstract;
} UA_VariableTypeAttributes;

typedef struct {
    UA_LocalizedText displayName;
    UA_LocalizedText description;
    UA_Boolean isAbstract;
} UA_DataTypeAttributes;

extern const UA_ObjectAttributes UA_ObjectAttributes_default;
extern const UA_ObjectTypeAttributes UA_ObjectTypeAttributes_default;
extern const UA_VariableTypeAttributes UA_VariableTypeAttributes_default;
extern const UA_DataTypeAttributes UA_DataTypeAttributes_default;
extern const UA_VariableAttributes UA_VariableAttributes_default;
extern const UA_MethodAttributes UA_MethodAttributes_default;

typedef struct {
    UA_String name;
    UA_NodeId dataType;
    UA_Int32 valueRank;
    size_t arrayDimensionsSize;
    UA_UInt32* arrayDimensions;
    UA_LocalizedText description;
} UA_Argument;

#define UA_DATASOURCE_PREFETCHSTAGES 3

typedef struct UA_DataSource {
    UA_StatusCode (*read)(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext, const UA_NodeId* nodeId,
                          void* nodeContext, UA_Boolean includeSourceTimeStamp, const void* range, UA_DataValue* value);
    UA_StatusCode (*write)(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext, const UA_NodeId* nodeId,
                           void* nodeContext, const void* range, const UA_DataValue* value);
    // May be null. Asks the memory for what `read` touches of the node context, without waiting:
    // a Read of many nodes calls it for each of them with stage 0, then for each with stage 1, up
    // to UA_DATASOURCE_PREFETCHSTAGES - 1, before it reads them one by one, so that what the
    // context points at can be asked for once the context is in the cache (without it, the
    // context's first lines are asked for). It must not change the server.
    void (*prefetch)(const void* nodeContext, UA_UInt32 stage) = nullptr;
} UA_DataSource;

// Hooks around a stored value: onRead before it is read, onWrite after a successful write.
typedef struct {
    void (*onRead)(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext, const UA_NodeId* nodeId,
                   void* nodeContext, const void* range, const UA_DataValue* value);
    void (*onWrite)(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext, const UA_NodeId* nodeId,
                    void* nodeContext, const void* range, const UA_DataValue* data);
} UA_ValueCallback;

typedef UA_StatusCode (*UA_MethodCallback)(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext,
                                           const UA_NodeId* methodId, void* methodContext, const UA_NodeId* objectId,
                                           void* objectContext, size_t inputSize, const UA_Variant* input,
                                           size_t outputSize, UA_Variant* output);

// Values: scalars and arrays of the built-in types and of the structures of customDataTypes
// (copied in and out). Structure members must be scalars of built-in types.
UA_StatusCode UA_Variant_setScalarCopy(UA_Variant* v, const void* p, const UA_DataType* type);
// `p` as the variant's scalar, without a copy: the variant owns it unless storageType is then set
// to UA_VARIANT_DATA_NODELETE (a data source that publishes memory of its own does so; the stack
// is done with what a read returns before the read callback is called again).
void UA_Variant_setScalar(UA_Variant* v, void* p, const UA_DataType* type);
UA_StatusCode UA_Variant_setArrayCopy(UA_Variant* v, const void* array, size_t size, const UA_DataType* type);
void UA_Variant_clear(UA_Variant* v);
void UA_DataValue_clear(UA_DataValue* v);
void UA_NodeId_clear(UA_NodeId* id);
UA_NodeId UA_NODEID_NUMERIC(UA_UInt16 ns, UA_UInt32 id);
UA_NodeId UA_NODEID_STRING(UA_UInt16 ns, const char* text);   // borrows the text
UA_QualifiedName UA_QUALIFIEDNAME(UA_UInt16 ns, const char* text);   // borrows the text
UA_LocalizedText UA_LOCALIZEDTEXT(const char* locale, const char* text);   // borrows the texts
UA_DateTime UA_DateTime_now(void);
// The time of the Read request being served (one clock read per request); outside a Read, now.
UA_DateTime UA_DateTime_readTime(void);

// Two-phase creation: begin adds the node (a null requested id gets a fresh one), finish
// instantiates the mandatory children of its type. `attributes` points at the record of the class.
// A data type whose id is one of customDataTypes gets its structure definition and its
// "Default Binary" encoding node, so that clients can decode its values.
UA_StatusCode UA_Server_addNode_begin(UA_Server* server, UA_NodeClass nodeClass, const UA_NodeId requestedNewNodeId,
                                      const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                      const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                      const void* attributes, const UA_DataType* attributeType, void* nodeContext,
                                      UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addNode_finish(UA_Server* server, const UA_NodeId nodeId);
UA_StatusCode UA_Server_addMethodNode_finish(UA_Server* server, const UA_NodeId nodeId, UA_MethodCallback method,
                                             size_t inputArgumentsSize, const UA_Argument* inputArguments,
                                             size_t outputArgumentsSize, const UA_Argument* outputArguments);
UA_StatusCode UA_Server_addObjectNode(UA_Server* server, const UA_NodeId requestedNewNodeId, const UA_NodeId parentNodeId,
                                      const UA_NodeId referenceTypeId, const UA_QualifiedName browseName,
                                      const UA_NodeId typeDefinition, const UA_ObjectAttributes attr,
                                      void* nodeContext, UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addVariableNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                        const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                        const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                        const UA_VariableAttributes attr, void* nodeContext, UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addObjectTypeNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                          const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                          const UA_QualifiedName browseName, const UA_ObjectTypeAttributes attr,
                                          void* nodeContext, UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addVariableTypeNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                            const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                            const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                            const UA_VariableTypeAttributes attr, void* nodeContext,
                                            UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addDataTypeNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                        const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                        const UA_QualifiedName browseName, const UA_DataTypeAttributes attr,
                                        void* nodeContext, UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addDataSourceVariableNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                                  const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                                  const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                                  const UA_VariableAttributes attr, const UA_DataSource dataSource,
                                                  void* nodeContext, UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addMethodNode(UA_Server* server, const UA_NodeId requestedNewNodeId, const UA_NodeId parentNodeId,
                                      const UA_NodeId referenceTypeId, const UA_QualifiedName browseName,
                                      const UA_MethodAttributes attr, UA_MethodCallback method,
                                      size_t inputArgumentsSize, const UA_Argument* inputArguments,
                                      size_t outputArgumentsSize, const UA_Argument* outputArguments,
                                      void* nodeContext, UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_setVariableNode_dataSource(UA_Server* server, const UA_NodeId nodeId,
                                                   const UA_DataSource dataSource);
UA_StatusCode UA_Server_setVariableNode_valueCallback(UA_Server* server, const UA_NodeId nodeId,
                                                     const UA_ValueCallback callback);
UA_StatusCode UA_Server_addReference(UA_Server* server, const UA_NodeId sourceId, const UA_NodeId refTypeId,
                                     const UA_NodeId targetId, UA_Boolean isForward);
UA_StatusCode UA_Server_deleteNode(UA_Server* server, const UA_NodeId nodeId, UA_Boolean deleteReferences);

// Server-side access. Out values are the caller's to clear.
UA_StatusCode UA_Server_readValue(UA_Server* server, const UA_NodeId nodeId, UA_Variant* outValue);
UA_StatusCode UA_Server_writeValue(UA_Server* server, const UA_NodeId nodeId, const UA_Variant value);
// Writes the Value attribute as a DataValue, keeping its source and server timestamps.
UA_StatusCode UA_Server_writeDataValue(UA_Server* server, const UA_NodeId nodeId, const UA_DataValue value);
UA_StatusCode UA_Server_readBrowseName(UA_Server* server, const UA_NodeId nodeId, UA_QualifiedName* outName);
// Follows one reference (of `referenceType`, or its subtypes) to the child named `name`.
// No match leaves `outId` unchanged and answers BadNoMatch.
UA_StatusCode UA_Server_translateBrowsePathToNodeId(UA_Server* server, const UA_NodeId start,
                                                    const UA_NodeId referenceType, UA_Boolean includeSubtypes,
                                                    const UA_QualifiedName name, UA_NodeId* outId);
// A method callback that waits for something outside the server answers a client's call later:
// it takes the handle of the running call with UA_Server_deferMethodCall and returns
// UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY; the server serves other requests meanwhile and
// sends the response once UA_Server_completeMethodCall gave the result (or once the request's
// time-out hint ran out: BadTimeout). Outside a client's call (UA_Server_call, timers) the
// handle is 0: there is no one to answer.
#define UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY 0x002E0000u
UA_UInt64 UA_Server_deferMethodCall(UA_Server* server);
// The result of a deferred call: its status and its outputs (copied; a Bad status keeps them only
// when every output is given). BadNotFound when the call no longer waits.
UA_StatusCode UA_Server_completeMethodCall(UA_Server* server, UA_UInt64 handle, UA_StatusCode status,
                                           size_t outputSize, const UA_Variant* output);
// Runs a method as a client call would, argument checks included. Fills `output` (caller clears).
UA_StatusCode UA_Server_call(UA_Server* server, const UA_NodeId objectId, const UA_NodeId methodId,
                             size_t inputSize, const UA_Variant* input, size_t* outputSize, UA_Variant** output);

}  // extern "C"
