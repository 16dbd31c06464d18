#pragma once
// The in-memory XML tree of the setup and of the hardware configuration.
//
// An XMLNode is a handle onto one node of a tree. Copies of a handle share the node; every
// handle keeps the whole tree it points into alive, and the tree is freed with its last
// handle. A handle that holds nothing is the empty node: every lookup on it finds nothing.
//
// Rules every reader relies on:
// - element and attribute names are matched without regard to ASCII letter case;
// - values are compared exactly (except getChildNodeWithAttribute, see there);
// - a text is stored without leading and trailing blanks, tabs, carriage returns and line
//   feeds; a text made only of those is not stored; a comment inside a text does not split it;
// - child positions count child elements only (texts, CDATA sections and comments are not
//   children).
//
// Handles may be copied and dropped from several threads at once; changing a tree
// (add, update, delete) must not run beside any other use of the same tree.
#include <iosfwd>
#include <string>

struct XMLNodeData;

enum XMLError {
    eXMLErrorNone = 0,
    eXMLErrorEmpty,              // no element in the text
    eXMLErrorFileNotFound,       // the file could not be opened or read
    eXMLErrorOutOfMemory,
    eXMLErrorSyntax,             // a malformed construct the other codes do not name
    eXMLErrorUnmatchedEndTag,    // an end tag that does not close the open element
    eXMLErrorMissingEndTag,      // the text ends inside an open element
    eXMLErrorBadAttribute,
    eXMLErrorBadDeclaration,
    eXMLErrorBadComment,
    eXMLErrorBadCData,
    eXMLErrorFirstTagNotFound,   // the required top element is not there
    eXMLErrorCannotOpenWriteFile,
    eXMLErrorCannotWriteFile,
};

// Outcome of a parse. line and column are 1-based; 0 when the error has no position.
struct XMLResults {
    XMLError error = eXMLErrorNone;
    int nLine = 0;
    int nColumn = 0;
    // The whole error text for log lines, e.g. "Start-end tags mismatch at line 12, column 5";
    // empty when the parse succeeded.
    std::string message;
};

// A CDATA section of an element: its content and the tags around it. value is null when the
// element has no such section.
struct XMLClear {
    const char* value = nullptr;
    const char* openTag = nullptr;
    const char* closeTag = nullptr;
};

class XMLNode {
public:
    XMLNode() noexcept = default;
    XMLNode(const XMLNode& other) noexcept;
    XMLNode(XMLNode&& other) noexcept;
    XMLNode& operator=(const XMLNode& other) noexcept;
    XMLNode& operator=(XMLNode&& other) noexcept;
    ~XMLNode();

    // --- making trees -------------------------------------------------------------------
    static XMLNode emptyNode() { return XMLNode(); }
    // A new detached element (or a declaration "<?name ...?>" when isDeclaration).
    static XMLNode createXMLTopNode(const char* name, bool isDeclaration = false);
    // Parses a text. Without a tag: the top element itself when the text holds that one
    // element and nothing else at the top level, else a nameless document node holding the
    // declaration, the comments and the top elements. With a tag: the top element of that
    // name (without regard to case), or eXMLErrorFirstTagNotFound. On any error the empty
    // node is returned and results (when given) says why.
    static XMLNode parseString(const char* text, const char* tag = nullptr, XMLResults* results = nullptr);
    // The same for a file.
    static XMLNode parseFile(const char* path, const char* tag = nullptr, XMLResults* results = nullptr);
    // A short fixed text for an error code.
    static const char* getError(XMLError error);

    // --- reading ------------------------------------------------------------------------
    bool isEmpty() const noexcept { return d_ == nullptr; }
    // The element name; null for the empty node and for a document node.
    const char* getName() const;
    bool isDeclaration() const;
    // The element that holds this one; the empty node for a top node.
    XMLNode getParentNode() const;

    // Number of child elements (of that name).
    int nChildNode() const;
    int nChildNode(const char* name) const;
    // The child element at position i; the empty node when there is none.
    XMLNode getChildNode(int i = 0) const;
    // The i-th child element of that name (from 0); the empty node when there is none.
    XMLNode getChildNode(const char* name, int i = 0) const;
    // The first child element of that name at position *i or later; *i then becomes the found
    // position + 1. Unchanged and the empty node when there is none.
    XMLNode getChildNode(const char* name, int* i) const;
    // The first child element of that name (at position *i or later when i is given) whose
    // attribute attrName has the value attrValue, compared WITHOUT regard to case (any value
    // when attrValue is null). *i is advanced as above.
    XMLNode getChildNodeWithAttribute(const char* name, const char* attrName,
                                      const char* attrValue = nullptr, int* i = nullptr) const;

    int nAttribute() const;
    const char* getAttributeName(int i) const;   // null past the end
    const char* getAttributeValue(int i) const;  // null past the end
    // The value of the j-th attribute of that name; null when there is none.
    const char* getAttribute(const char* name, int j = 0) const;
    bool isAttributeSet(const char* name) const;

    int nText() const;
    // The i-th text of the element; null when there is none.
    const char* getText(int i = 0) const;

    int nClear() const;
    XMLClear getClear(int i = 0) const;

    // The node and everything below it as XML text: formatted (one element per line, tab
    // indented) when format is not 0, else without any added white space.
    std::string createXMLString(int format = 1) const;
    // Writes createXMLString(format) to a file, replacing it only once the new content is
    // completely on disk. With encoding null the file starts with the UTF-8 byte order mark;
    // with an encoding, a declaration naming it is written first when the node has none.
    XMLError writeToFile(const char* path, const char* encoding = nullptr, int format = 1) const;

    // An independent copy of the node and everything below it, as a new detached tree.
    XMLNode deepCopy() const;

    // True when both handles point at the same node.
    bool operator==(const XMLNode& other) const noexcept { return d_ == other.d_; }
    bool operator!=(const XMLNode& other) const noexcept { return d_ != other.d_; }

    // --- changing (on non-empty nodes; on the empty node they do nothing) ----------------
    // Appends (pos < 0 or past the end) or inserts a new element and returns it.
    XMLNode addChild(const char* name, bool isDeclaration = false, int pos = -1);
    // Appends or inserts an existing node. A node that has a parent is moved, not copied.
    // Appending the empty node, the node itself or one of its ancestors does nothing and
    // returns the argument unchanged.
    XMLNode addChild(const XMLNode& child, int pos = -1);
    void addAttribute(const char* name, const char* value);
    // Sets the value (and, with newName, the name) of the first attribute named oldName (or
    // newName when oldName is null); adds the attribute when there is none.
    void updateAttribute(const char* value, const char* newName = nullptr, const char* oldName = nullptr);
    void deleteAttribute(const char* name);
    void addText(const char* text);
    // Replaces the i-th text; adds a text when there are not that many.
    void updateText(const char* text, int i = 0);
    void deleteText(int i = 0);
    void addClear(const char* value, const char* openTag = "<![CDATA[", const char* closeTag = "]]>");
    void updateName(const char* name);
    // Takes the node out of its tree. It lives on, detached, while handles onto it exist.
    void deleteNodeContent();

protected:
    explicit XMLNode(XMLNodeData* data) noexcept;  // takes a new handle onto data
    XMLNodeData* d_ = nullptr;
    friend struct XMLNodeAccess;
};

// Writes the bytes to a temporary file beside the path, flushes them to disk and renames the
// file over the path (keeping the mode of a file it replaces), so that a reader finds the old or
// the new content, never a part.
XMLError writeFileAtomically(const char* path, const std::string& content);

// Writes the node compactly (createXMLString(0)); the empty node writes nothing and sets the
// stream's badbit.
std::ostream& operator<<(std::ostream& os, const XMLNode& node);
