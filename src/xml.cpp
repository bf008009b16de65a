#include "xml.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "convert.h"
#include "mem.h"
#include "misc.h"

namespace {
// Values such as host names, templates and patterns are kept byte for byte.
// The setting is process-wide: made once, before the first parse, so that
// parses on other threads never see it change.
void keep_white_space() {
    static const bool kept = (TiXmlBase::SetCondenseWhiteSpace(false), true);
    (void)kept;
}
}  // namespace

namespace {
// The parser's UTF-8 mode takes a byte such as Latin-1's e-acute for the
// start of a longer sequence and swallows the markup after it; its byte
// mode keeps every byte but cuts character references to one byte.  So the
// mode follows what the bytes are, not what the declaration claims.
TiXmlEncoding encoding_of(const char *text, size_t n) {
    return string_is_utf8(text, n) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY;
}
}  // namespace

bool xml_load_file(TiXmlDocument *doc, const char *path) {
    keep_white_space();
    FILE *f = fopen(path, "rb");
    // The library's own attempt sets its description of the failure.
    if (f == nullptr) return doc->LoadFile(path);
    std::string bytes;
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
    const bool read_ok = ferror(f) == 0;
    rewind(f);
    const bool ok = read_ok && doc->LoadFile(f, encoding_of(bytes.data(), bytes.size()));
    fclose(f);
    return ok;
}

bool xml_parse_text(TiXmlDocument *doc, const std::string &text) {
    keep_white_space();
    doc->Parse(text.c_str(), nullptr, encoding_of(text.data(), text.size()));
    return !doc->Error();
}

std::string xml_print(const TiXmlDocument *doc) {
    // Through a stdio stream so that the text is exactly what saving a file
    // writes.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (f == nullptr) VK_FATAL_ALLOC(BUFSIZ);
    doc->SaveFile(f);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

TiXmlElement *section_select(TiXmlDocument *doc, const char *name) {
    // Callers only pass documents that the loader has checked for the root.
    VK_ASSERT(doc != nullptr);
    TiXmlElement *root = doc->FirstChildElement("velkaro");
    VK_ASSERT(root != nullptr);
    TiXmlElement *section = root->FirstChildElement(name);
    if (section == nullptr) throw ConfigError();
    return section;
}

XmlElement::XmlElement(TiXmlDocument *doc, const std::string &s) : section(s) {
    node = section_select(doc, s.c_str());
}

XmlElement::XmlElement(TiXmlDocument *doc, const std::string &s, const std::string &e)
    : section(s), element(e) {
    node = section_select(doc, s.c_str())->FirstChildElement(e.c_str());
}

bool XmlElement::next() {
    if (node != nullptr) node = node->NextSiblingElement(element.c_str());
    return full();
}

std::string XmlElement::string_read(const std::string &name) const {
    if (node == nullptr) return "";
    const TiXmlElement *child = node->FirstChildElement(name.c_str());
    if (child == nullptr) return "";
    const char *text = child->GetText();
    return text != nullptr ? text : "";
}

bool XmlElement::check_active(const std::string &name) const {
    const TiXmlElement *child = node != nullptr ? node->FirstChildElement(name.c_str()) : nullptr;
    if (child == nullptr) throw ConfigError();
    const char *active = child->Attribute("active");
    if (active == nullptr || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    throw ConfigError();
}
