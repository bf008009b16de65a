#pragma once
// The configuration document as the sections see it: the look-up of a
// section's element and the cursor through which fields and items are read.
#include <tinyxml.h>

#include <string>

// Longest document read from a file or taken from a server: a
// configuration is a few hundred kilobytes at most, and a device or an
// endless answer must not fill the memory.
constexpr size_t XML_TEXT_MAX = 16 * 1024 * 1024;

// Why a file gave no document.
enum XmlFileStatus {
    XML_FILE_READ = 0,        // read (it may still fail to parse)
    XML_FILE_UNREADABLE = 1,  // cannot be opened or read
    XML_FILE_NOT_REGULAR = 2, // a directory, a device, a pipe...
    XML_FILE_TOO_LARGE = 3,   // more than XML_TEXT_MAX bytes
};

// Reads and parses path into doc, keeping white space inside values exactly
// as written.  Values keep their bytes: a document that is UTF-8 throughout
// is read as UTF-8 (character references become UTF-8), any other (such as
// Latin-1 text that older builds wrote) byte by byte, whatever its
// declaration says.  Line ends CR LF and CR are read as LF.  Only a regular
// file of at most XML_TEXT_MAX bytes is read; nothing is read from anything
// else.  false when the file cannot be read or parsed (doc->ErrorDesc()
// tells why a parse failed; status, when given, why nothing was read).
bool xml_load_file(TiXmlDocument *doc, const char *path, XmlFileStatus *status = nullptr);
// Parses text into doc the same way; false on a parse error.
bool xml_parse_text(TiXmlDocument *doc, const std::string &text);
// The whole document as the XML library prints it to a file.
std::string xml_print(const TiXmlDocument *doc);

// The element of the section called name under the document's root element
// "velkaro" (the first element of that name: other nodes are passed over).
// A null document or one without the root is a broken invariant (fatal);
// a root without the section throws ConfigError.
TiXmlElement *section_select(TiXmlDocument *doc, const char *name);

// A cursor on the configuration document: a section's own element, or one
// after another the elements of one name inside it (a subsection's items).
struct XmlElement {
    TiXmlElement *node = nullptr;  // the element it stands on; null for none
    std::string section;
    std::string element;           // the name it walks; "" for the section's own element

    // Stands on the section's element; ConfigError when the document lacks it.
    XmlElement(TiXmlDocument *doc, const std::string &section);
    // Stands on the first child element of the section's element named
    // element, or on none; ConfigError when the document lacks the section.
    XmlElement(TiXmlDocument *doc, const std::string &section, const std::string &element);

    bool full() const { return node != nullptr; }
    // Moves to the next sibling element of the same name; returns full().
    bool next();
    // Text of the first child element called name; "" when there is none
    // or it holds no text.
    std::string string_read(const std::string &name) const;
    // The "active" attribute of the first child element called name:
    // absent or "true" (any case) is true, "false" (any case) is false; any
    // other text, or no such child, throws ConfigError.
    bool check_active(const std::string &name) const;
    std::string section_get() const { return section; }
    std::string element_get() const { return element; }
};
