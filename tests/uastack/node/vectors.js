// Prints "<name> <hex>" lines: byte vectors made by node-opcua, the reference peer, for the
// built-in types and for the service structures the stack encodes.
"use strict";
const { BinaryStream } = require("node-opcua-binary-stream");
const bt = require("node-opcua-basic-types");
const { Variant, DataType, VariantArrayType } = require("node-opcua-variant");
const { DataValue, encodeDataValue } = require("node-opcua-data-value");
const { StatusCodes } = require("node-opcua-status-code");
const { coerceNodeId, ExpandedNodeId, NodeId } = require("node-opcua-nodeid");
const { LocalizedText, QualifiedName, DiagnosticInfo, encodeDiagnosticInfo } = require("node-opcua-data-model");
const types = require("node-opcua-types");

function hex(fn) {
    const s = new BinaryStream(4096);
    fn(s);
    return s.buffer.subarray(0, s.length).toString("hex");
}
function put(name, fn) {
    console.log(name + " " + hex(fn));
}
const when = new Date(Date.UTC(2024, 4, 17, 12, 30, 15, 123));

put("Boolean", (s) => bt.encodeBoolean(true, s));
put("SByte", (s) => bt.encodeSByte(-5, s));
put("Byte", (s) => bt.encodeByte(200, s));
put("Int16", (s) => bt.encodeInt16(-1234, s));
put("UInt16", (s) => bt.encodeUInt16(54321, s));
put("Int32", (s) => bt.encodeInt32(-123456789, s));
put("UInt32", (s) => bt.encodeUInt32(3000000000, s));
put("Int64", (s) => bt.encodeInt64([0xFFFFFFFE, 0xFFFFFFFF], s));
put("UInt64", (s) => bt.encodeUInt64([1, 2], s));
put("Float", (s) => bt.encodeFloat(1.5, s));
put("Double", (s) => bt.encodeDouble(-2.25e10, s));
put("String", (s) => bt.encodeString("Grüße", s));
put("StringNull", (s) => bt.encodeString(null, s));
put("DateTime", (s) => bt.encodeDateTime(when, s));
put("Guid", (s) => bt.encodeGuid("72962B91-FA75-4AE6-8D28-B404DC7DAF63", s));
put("ByteString", (s) => bt.encodeByteString(Buffer.from([1, 2, 3, 250]), s));
put("NodeIdTwoByte", (s) => bt.encodeNodeId(coerceNodeId("i=85"), s));
put("NodeIdFourByte", (s) => bt.encodeNodeId(coerceNodeId("ns=2;i=50000"), s));
put("NodeIdNumeric", (s) => bt.encodeNodeId(coerceNodeId("ns=300;i=70000"), s));
put("NodeIdString", (s) => bt.encodeNodeId(coerceNodeId("ns=1;s=Feeder.1"), s));
put("NodeIdGuid", (s) => bt.encodeNodeId(coerceNodeId("ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"), s));
put("NodeIdOpaque", (s) => bt.encodeNodeId(coerceNodeId("ns=1;b=AQIDBA=="), s));
put("ExpandedNodeId", (s) => bt.encodeExpandedNodeId(new ExpandedNodeId(NodeId.NodeIdType.NUMERIC, 7, 2, "urn:x", 3), s));
put("StatusCode", (s) => bt.encodeStatusCode(StatusCodes.BadNodeIdUnknown, s));
put("QualifiedName", (s) => new QualifiedName({ namespaceIndex: 2, name: "KVTN" }).encode(s));
put("LocalizedText", (s) => new LocalizedText({ locale: "en-US", text: "Rules" }).encode(s));
put("LocalizedTextTextOnly", (s) => new LocalizedText({ text: "Rules" }).encode(s));
put("ExtensionObject", (s) => {
    const eo = new types.AnonymousIdentityToken({ policyId: "anonymous" });
    require("node-opcua-extension-object").encodeExtensionObject(eo, s);
});
put("VariantDouble", (s) => new Variant({ dataType: DataType.Double, value: 3.5 }).encode(s));
put("VariantString", (s) => new Variant({ dataType: DataType.String, value: "on" }).encode(s));
put("VariantInt32Array", (s) =>
    new Variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: [1, -2, 3] }).encode(s));
put("VariantUInt32Array", (s) =>
    new Variant({ dataType: DataType.UInt32, arrayType: VariantArrayType.Array, value: [7, 8] }).encode(s));
put("VariantLocalizedText", (s) => new Variant({ dataType: DataType.LocalizedText, value: { text: "x" } }).encode(s));
put("VariantXmlElement", (s) => new Variant({ dataType: DataType.XmlElement, value: "<a/>" }).encode(s));
put("VariantByteStringArray", (s) => new Variant({ dataType: DataType.ByteString, arrayType: VariantArrayType.Array,
    value: [Buffer.from([1, 2]), Buffer.from([3])] }).encode(s));
put("VariantNodeId", (s) => new Variant({ dataType: DataType.NodeId, value: coerceNodeId("ns=1;s=a") }).encode(s));
put("VariantStatusCode", (s) => new Variant({ dataType: DataType.StatusCode, value: StatusCodes.BadTimeout }).encode(s));
put("VariantDateTime", (s) => new Variant({ dataType: DataType.DateTime, value: when }).encode(s));
put("VariantQualifiedName", (s) => new Variant({ dataType: DataType.QualifiedName, value: { namespaceIndex: 1, name: "q" } }).encode(s));
put("VariantBooleanArray", (s) => new Variant({ dataType: DataType.Boolean, arrayType: VariantArrayType.Array,
    value: [true, false] }).encode(s));
put("VariantNull", (s) => new Variant({ dataType: DataType.Null }).encode(s));
put("DataValue", (s) => encodeDataValue(new DataValue({
    value: { dataType: DataType.Float, value: 2.5 }, statusCode: StatusCodes.UncertainInitialValue,
    sourceTimestamp: when, sourcePicoseconds: 10, serverTimestamp: when, serverPicoseconds: 20 }), s));
put("DataValueEmpty", (s) => encodeDataValue(new DataValue({}), s));
put("DiagnosticInfo", (s) => encodeDiagnosticInfo(new DiagnosticInfo({
    symbolicId: 1, namespaceURI: 2, locale: 3, localizedText: 4, additionalInfo: "more",
    innerStatusCode: StatusCodes.BadTimeout, innerDiagnosticInfo: new DiagnosticInfo({ symbolicId: 9 }) }), s));

// Service structures, filled with representative values.
const header = { authenticationToken: coerceNodeId("ns=1;b=AQIDBA=="), timestamp: when, requestHandle: 42,
    timeoutHint: 10000, auditEntryId: "audit" };
const rheader = { timestamp: when, requestHandle: 42, serviceResult: StatusCodes.BadSessionIdInvalid,
    stringTable: ["a", "b"] };
const app = { applicationUri: "urn:lumox:server", productUri: "urn:lumox", applicationName: { text: "lumox" },
    applicationType: 0, discoveryUrls: ["opc.tcp://127.0.0.1:4840"] };
const endpoint = { endpointUrl: "opc.tcp://127.0.0.1:4840", server: app, serverCertificate: Buffer.from([0x30, 1, 2]),
    securityMode: 1, securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
    userIdentityTokens: [{ policyId: "anonymous", tokenType: 0 },
        { policyId: "username", tokenType: 1, securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256" }],
    transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary", securityLevel: 0 };
const samples = {
    RequestHeader: header,
    ResponseHeader: rheader,
    ServiceFault: { responseHeader: rheader },
    OpenSecureChannelRequest: { requestHeader: header, clientProtocolVersion: 0, requestType: 1, securityMode: 1,
        clientNonce: null, requestedLifetime: 600000 },
    OpenSecureChannelResponse: { responseHeader: rheader, serverProtocolVersion: 0,
        securityToken: { channelId: 5, tokenId: 6, createdAt: when, revisedLifetime: 600000 }, serverNonce: Buffer.from([9]) },
    CloseSecureChannelRequest: { requestHeader: header },
    GetEndpointsRequest: { requestHeader: header, endpointUrl: "opc.tcp://h:1", localeIds: ["en"], profileUris: [] },
    GetEndpointsResponse: { responseHeader: rheader, endpoints: [endpoint] },
    FindServersRequest: { requestHeader: header, endpointUrl: "opc.tcp://h:1", serverUris: ["urn:a"] },
    FindServersResponse: { responseHeader: rheader, servers: [app] },
    CreateSessionRequest: { requestHeader: header, clientDescription: app, serverUri: "urn:s", endpointUrl: "opc.tcp://h:1",
        sessionName: "s1", clientNonce: Buffer.alloc(32, 7), clientCertificate: null, requestedSessionTimeout: 60000,
        maxResponseMessageSize: 0 },
    CreateSessionResponse: { responseHeader: rheader, sessionId: coerceNodeId("ns=1;i=9"),
        authenticationToken: coerceNodeId("ns=1;b=AQIDBA=="), revisedSessionTimeout: 30000, serverNonce: Buffer.alloc(32, 1),
        serverCertificate: Buffer.from([0x30]), serverEndpoints: [endpoint], serverSoftwareCertificates: [],
        serverSignature: {}, maxRequestMessageSize: 0 },
    ActivateSessionRequest: { requestHeader: header, clientSignature: { algorithm: "x", signature: Buffer.from([1]) },
        clientSoftwareCertificates: [], localeIds: ["en-US"],
        userIdentityToken: new types.UserNameIdentityToken({ policyId: "username", userName: "op",
            password: Buffer.from([1, 2, 3]), encryptionAlgorithm: "http://www.w3.org/2001/04/xmlenc#rsa-oaep" }),
        userTokenSignature: {} },
    ActivateSessionResponse: { responseHeader: rheader, serverNonce: Buffer.alloc(32, 2), results: [StatusCodes.Good],
        diagnosticInfos: [] },
    CloseSessionRequest: { requestHeader: header, deleteSubscriptions: true },
    CloseSessionResponse: { responseHeader: rheader },
    AnonymousIdentityToken: { policyId: "anonymous" },
    UserNameIdentityToken: { policyId: "username", userName: "op", password: Buffer.from([5]), encryptionAlgorithm: "alg" },
};
for (const [name, fields] of Object.entries(samples)) {
    const obj = new types[name](fields);
    put("struct:" + name, (s) => obj.encode(s));
}
