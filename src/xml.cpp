#include "xml.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

bool xml_load_file(TiXmlDocument *doc, const char *path, XmlFileStatus *status) {
    keep_white_space();
    XmlFileStatus ignored;
    XmlFileStatus &why = status != nullptr ? *status : ignored;
    why = XML_FILE_READ;
    // Callers that only log the description get the library's own words.
    auto unread = [doc, &why](XmlFileStatus reason) {
        why = reason;
        doc->SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    };
    // Non-blocking: opening a FIFO must not wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        why = XML_FILE_UNREADABLE;
        // The library's own attempt sets its description of the failure.
        return doc->LoadFile(path);
    }
    struct stat st;
    if (fstat(fd, &st) == -1) {
        close(fd);
        return unread(XML_FILE_UNREADABLE);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return unread(XML_FILE_NOT_REGULAR);
    }
    if ((uint64_t)st.st_size > XML_TEXT_MAX) {
        close(fd);
        return unread(XML_FILE_TOO_LARGE);
    }
    // The size can change under the reader: the read itself is bounded too.
    std::string bytes;
    char block[8192];
    bool read_ok = true;
    while (bytes.size() <= XML_TEXT_MAX) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n == -1 && errno == EINTR) continue;
        if (n < 0) read_ok = false;
        if (n <= 0) break;
        bytes.append(block, (size_t)n);
    }
    close(fd);
    if (!read_ok) return unread(XML_FILE_UNREADABLE);
    if (bytes.size() > XML_TEXT_MAX) return unread(XML_FILE_TOO_LARGE);
    // As the library's own file reader does before it parses.
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != '\r') {
            text += bytes[i];
            continue;
        }
        text += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') i++;
    }
    doc->Parse(text.c_str(), nullptr, encoding_of(bytes.data(), bytes.size()));
    return !doc->Error();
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
