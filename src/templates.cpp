/*
 * Serves the proxy's template pages: named pages that are sent as whole responses or spliced into
 * other pages. On update, TemplateSection turns its configured items into a list of Template
 * values. get looks a name up among them under the section's read lock, copies out what it needs,
 * then builds the page from a file, from a program's output or from a row of the built-in table,
 * and expands the connection's variables when parsing is on. send wraps that page in a response
 * header and writes it to the client, while insert appends it to another buffer; builtin_page uses
 * insert to give built-in HTML pages the stylesheet. The built-in table is built on first use and
 * ends in a row whose name is null.
 */
#include "templates.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "proto_http.h"

// The section that template_block sends through; while it is null, template_block sends nothing
// and returns 0.
TemplateSection *template_section = nullptr;

namespace {

// ---------------------------------------------------------------------------
// Built-in images.

// A transparent 1x1 picture.
constexpr unsigned char kTinyGif[43] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
};
// 195x42: the product name, dark on white.
constexpr unsigned char kLogo1[542] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0xc3, 0x00, 0x2a, 0x00, 0x91, 0x00, 0x00, 0xff, 0xff, 0xff,
    0x1f, 0x3a, 0x68, 0xd8, 0x6a, 0x1c, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0xc3, 0x00,
    0x2a, 0x00, 0x00, 0x02, 0xff, 0x84, 0x8f, 0xa9, 0xcb, 0xed, 0x0f, 0xa3, 0x9c, 0xb4, 0xda, 0x8b,
    0xb3, 0xde, 0xbc, 0xfb, 0x0f, 0x86, 0xe2, 0x48, 0x96, 0xe6, 0x89, 0xa6, 0xea, 0xca, 0xb6, 0xee,
    0x0b, 0xc7, 0xf2, 0x4c, 0xd7, 0xf6, 0x8d, 0x1b, 0xc1, 0x1e, 0x40, 0x7c, 0x7f, 0xf8, 0x09, 0x87,
    0x42, 0xc4, 0x0f, 0x73, 0x7c, 0x24, 0x15, 0xc4, 0xe2, 0xa2, 0xd9, 0xf4, 0x41, 0x77, 0xa7, 0x65,
    0xc3, 0x3a, 0x9d, 0x1a, 0x79, 0x48, 0xae, 0xd2, 0xcb, 0xcc, 0x32, 0xb2, 0x4e, 0x07, 0xb9, 0x0a,
    0xbe, 0xa6, 0xc9, 0xd1, 0x60, 0x9a, 0x62, 0x1d, 0xbf, 0xdd, 0xda, 0x27, 0x9b, 0xfa, 0xad, 0x97,
    0xe2, 0x76, 0xbc, 0xee, 0x5e, 0x06, 0xc0, 0x27, 0x31, 0x98, 0x50, 0x78, 0xd6, 0xc7, 0x26, 0xa5,
    0x47, 0x52, 0xb8, 0xe5, 0x27, 0x38, 0x47, 0x28, 0x19, 0x71, 0x48, 0xe9, 0x48, 0x07, 0xf4, 0x07,
    0x29, 0x07, 0x89, 0xb9, 0xa9, 0x09, 0xf2, 0x19, 0xe9, 0x49, 0xb9, 0x18, 0x0a, 0x77, 0xa9, 0xca,
    0x99, 0xf8, 0x88, 0xda, 0x9a, 0x79, 0x3a, 0x32, 0x8a, 0x65, 0x9a, 0xf7, 0x3a, 0xc9, 0x0a, 0xda,
    0x89, 0x6b, 0xb8, 0x66, 0xbb, 0x1b, 0x7b, 0x3b, 0x0b, 0x4c, 0x1a, 0x3a, 0xca, 0xdb, 0xa5, 0x6b,
    0x9c, 0x3c, 0x2c, 0x6c, 0xf6, 0xbb, 0xec, 0x4a, 0x2c, 0xfd, 0xcc, 0x7c, 0x81, 0x0c, 0x1b, 0x0c,
    0x5d, 0xbd, 0x7d, 0xcd, 0x7d, 0x5c, 0x9c, 0x5d, 0x41, 0x1b, 0xdd, 0x2b, 0x8b, 0x6d, 0x8e, 0x0e,
    0x3e, 0xed, 0xec, 0xdd, 0x1c, 0x52, 0x5e, 0xda, 0xad, 0x46, 0x0f, 0xff, 0x5d, 0x7f, 0x6e, 0x2d,
    0x1f, 0x4e, 0x3f, 0x9e, 0xea, 0x4f, 0x5d, 0x3a, 0x7b, 0xda, 0xf0, 0xdd, 0xbb, 0xc7, 0xaf, 0x1d,
    0x3b, 0x11, 0x09, 0x33, 0x21, 0x0a, 0x43, 0x10, 0x62, 0xa0, 0x53, 0x80, 0xfa, 0x29, 0x2a, 0x78,
    0xd0, 0x43, 0x43, 0x50, 0xf7, 0x0f, 0x7d, 0x45, 0xf4, 0x38, 0xf1, 0x56, 0x45, 0x57, 0x1d, 0x15,
    0xe6, 0xa3, 0xa6, 0xcf, 0xdb, 0x48, 0x8c, 0x13, 0xda, 0xe4, 0xaa, 0x68, 0xb1, 0xa4, 0xb5, 0x8c,
    0x1d, 0x36, 0x1a, 0x93, 0xf9, 0xae, 0x25, 0x11, 0x80, 0x30, 0x49, 0x8a, 0x61, 0x29, 0x11, 0xe5,
    0x3a, 0x83, 0x3a, 0x3f, 0x9a, 0xb4, 0x89, 0x50, 0xe0, 0xc2, 0xa5, 0xa2, 0xc4, 0x29, 0x25, 0x57,
    0x2c, 0x69, 0xc0, 0xa9, 0x16, 0x4d, 0xd2, 0x04, 0x29, 0xd4, 0x1d, 0xd1, 0x97, 0xca, 0xaa, 0x6a,
    0x95, 0xea, 0x95, 0xe9, 0xd5, 0x0d, 0x36, 0xff, 0x59, 0x2d, 0x1a, 0xf6, 0xa4, 0xd6, 0x5a, 0x54,
    0x87, 0x66, 0xcd, 0x09, 0xb7, 0x52, 0x54, 0xa0, 0x5b, 0xeb, 0x1e, 0x5d, 0xd5, 0x0b, 0x29, 0xc3,
    0xa7, 0x67, 0xb9, 0x0e, 0xcc, 0x8b, 0x77, 0xa8, 0xa5, 0x65, 0x7a, 0xe3, 0xf1, 0x9d, 0x89, 0xb6,
    0xeb, 0xd5, 0xb2, 0x81, 0xe9, 0xf6, 0x6d, 0x3a, 0x0f, 0xb0, 0x51, 0xc4, 0x7e, 0x83, 0x3a, 0xde,
    0xd7, 0xd8, 0xb2, 0x58, 0x13, 0xfc, 0x56, 0x72, 0x04, 0xf4, 0xf8, 0x6e, 0x5b, 0xca, 0x58, 0x13,
    0xb9, 0x64, 0xd1, 0x19, 0xb4, 0x43, 0xd5, 0x71, 0x45, 0xa7, 0xc4, 0x57, 0xf8, 0xe6, 0x4e, 0x17,
    0xa9, 0xef, 0xf8, 0xb4, 0x4d, 0xda, 0xb5, 0x60, 0xa7, 0x84, 0x7f, 0xb6, 0xa8, 0x7d, 0xf1, 0x33,
    0xee, 0xd6, 0x98, 0x47, 0x13, 0x8f, 0x8b, 0x33, 0x87, 0xf2, 0xe5, 0xcc, 0x9b, 0x3b, 0x7f, 0x0e,
    0x3d, 0xba, 0xf4, 0xe9, 0xd4, 0xab, 0x7b, 0x10, 0x80, 0x3d, 0xbb, 0xf6, 0xed, 0xdc, 0xbb, 0x7b,
    0xff, 0x0e, 0x3e, 0xbc, 0xf8, 0xf1, 0xe4, 0xcb, 0x9b, 0x3f, 0x8f, 0x3e, 0xbd, 0xfa, 0xf5, 0xec,
    0xdb, 0xbb, 0x7f, 0x0f, 0x3f, 0xbe, 0x78, 0xeb, 0xf4, 0xa5, 0x17, 0x00, 0x00, 0x3b,
};
// A 4x4 grey and white checkerboard.
constexpr unsigned char kCheckeredGif[64] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x04, 0x00, 0x04, 0x00, 0x80, 0x00, 0x00, 0xcc, 0xcc, 0xcc,
    0xff, 0xff, 0xff, 0x21, 0xfe, 0x16, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78,
    0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x02, 0x05, 0x44, 0x7c, 0x67, 0xb8, 0x05, 0x00, 0x3b,
};
// A Flash movie of one empty white frame on a 1x1 stage.
constexpr unsigned char kTinySwf[327] = {
    0x46, 0x57, 0x53, 0x08, 0x47, 0x01, 0x00, 0x00, 0x30, 0x0a, 0x00, 0xa0, 0x00, 0x0c, 0x01, 0x00,
    0x44, 0x11, 0x10, 0x00, 0x00, 0x00, 0x7f, 0x13, 0x22, 0x01, 0x00, 0x00, 0x3c, 0x72, 0x64, 0x66,
    0x3a, 0x52, 0x44, 0x46, 0x20, 0x78, 0x6d, 0x6c, 0x6e, 0x73, 0x3a, 0x72, 0x64, 0x66, 0x3d, 0x22,
    0x68, 0x74, 0x74, 0x70, 0x3a, 0x2f, 0x2f, 0x77, 0x77, 0x77, 0x2e, 0x77, 0x33, 0x2e, 0x6f, 0x72,
    0x67, 0x2f, 0x31, 0x39, 0x39, 0x39, 0x2f, 0x30, 0x32, 0x2f, 0x32, 0x32, 0x2d, 0x72, 0x64, 0x66,
    0x2d, 0x73, 0x79, 0x6e, 0x74, 0x61, 0x78, 0x2d, 0x6e, 0x73, 0x23, 0x22, 0x3e, 0x3c, 0x72, 0x64,
    0x66, 0x3a, 0x44, 0x65, 0x73, 0x63, 0x72, 0x69, 0x70, 0x74, 0x69, 0x6f, 0x6e, 0x20, 0x72, 0x64,
    0x66, 0x3a, 0x61, 0x62, 0x6f, 0x75, 0x74, 0x3d, 0x22, 0x22, 0x20, 0x78, 0x6d, 0x6c, 0x6e, 0x73,
    0x3a, 0x64, 0x63, 0x3d, 0x22, 0x68, 0x74, 0x74, 0x70, 0x3a, 0x2f, 0x2f, 0x70, 0x75, 0x72, 0x6c,
    0x2e, 0x6f, 0x72, 0x67, 0x2f, 0x64, 0x63, 0x2f, 0x65, 0x6c, 0x65, 0x6d, 0x65, 0x6e, 0x74, 0x73,
    0x2f, 0x31, 0x2e, 0x31, 0x2f, 0x22, 0x3e, 0x3c, 0x64, 0x63, 0x3a, 0x74, 0x69, 0x74, 0x6c, 0x65,
    0x3e, 0x65, 0x6d, 0x70, 0x74, 0x79, 0x3c, 0x2f, 0x64, 0x63, 0x3a, 0x74, 0x69, 0x74, 0x6c, 0x65,
    0x3e, 0x3c, 0x2f, 0x72, 0x64, 0x66, 0x3a, 0x44, 0x65, 0x73, 0x63, 0x72, 0x69, 0x70, 0x74, 0x69,
    0x6f, 0x6e, 0x3e, 0x3c, 0x2f, 0x72, 0x64, 0x66, 0x3a, 0x52, 0x44, 0x46, 0x3e, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x43, 0x02,
    0xff, 0xff, 0xff, 0x40, 0x00, 0x00, 0x00,
};
// 27x27 sort arrows of listings.
constexpr unsigned char kUpArrow[91] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x1b, 0x00, 0x1b, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff, 0xff,
    0x33, 0x55, 0x99, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
    0x1b, 0x00, 0x1b, 0x00, 0x00, 0x02, 0x32, 0x84, 0x8f, 0xa9, 0xcb, 0xed, 0x0f, 0xa3, 0x9c, 0xb4,
    0x5a, 0x14, 0xae, 0x0a, 0x5c, 0x1f, 0x0e, 0x7a, 0xe0, 0x78, 0x8d, 0x66, 0x65, 0xa6, 0x53, 0xca,
    0x46, 0xec, 0xfb, 0xbc, 0x72, 0x23, 0xd7, 0x4b, 0x8d, 0x27, 0xf8, 0xfe, 0xed, 0xbc, 0x0f, 0x0c,
    0xf2, 0x3c, 0xc4, 0xa2, 0xf1, 0x88, 0xd4, 0x14, 0x00, 0x00, 0x3b,
};
constexpr unsigned char kDownArrow[92] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x1b, 0x00, 0x1b, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff, 0xff,
    0x33, 0x55, 0x99, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
    0x1b, 0x00, 0x1b, 0x00, 0x00, 0x02, 0x33, 0x84, 0x8f, 0xa9, 0xcb, 0xed, 0x0f, 0xa3, 0x9c, 0xb4,
    0xb6, 0x80, 0xb3, 0xde, 0xbc, 0xfb, 0xff, 0x01, 0xe0, 0xa8, 0x1d, 0xe4, 0x98, 0x9c, 0xde, 0xa2,
    0x6e, 0x57, 0x1b, 0x3c, 0x6d, 0x74, 0x4e, 0x28, 0x15, 0x5a, 0x9d, 0x65, 0x96, 0x7c, 0x1f, 0xfb,
    0x21, 0x82, 0xc2, 0xa2, 0xf1, 0x88, 0x4c, 0x2a, 0x13, 0x05, 0x00, 0x3b,
};

// ---------------------------------------------------------------------------
// Built-in texts

// The stylesheet of every generated page.  No at sign: pages that carry it
// are expanded as a whole.
const char kStylesheet[] =
    "<style type=\"text/css\">\n"
    "body { font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 10pt;"
    " color: #000000; background-color: #ffffff; margin: 0; }\n"
    "a { color: #1f3a68; }\n"
    "td { padding: 3px 6px; }\n"
    ".head { background-color: #1f3a68; }\n"
    ".banner { color: #ffffff; font-size: 14pt; font-weight: bold; padding-left: 12px; }\n"
    "table.dialog, table.bigdialog, table.list { border: 1px solid #1f3a68;"
    " border-collapse: collapse; }\n"
    "table.bigdialog { width: 90%; }\n"
    ".dialoghead, .listhead { color: #ffffff; background-color: #1f3a68; font-weight: bold; }\n"
    ".dialogfoot { background-color: #dde3ee; text-align: right; }\n"
    ".listeven { background-color: #ffffff; }\n"
    ".listodd { background-color: #eef1f6; }\n"
    ".listhead1 { color: #ffffff; background-color: #1f3a68; font-weight: bold; }\n"
    ".topmenu { font-weight: bold; color: #1f3a68; }\n"
    "table.menu { border: 1px solid #1f3a68; }\n"
    ".menu td { padding: 2px 12px; }\n"
    ".sectiondesc { width: 90%; border: 1px solid #1f3a68; border-collapse: collapse; }\n"
    ".subsectionheader { width: 90%; border: 1px solid #1f3a68; border-collapse: collapse; }\n"
    ".entrydialog { width: 90%; border: 1px solid #1f3a68; border-collapse: collapse;"
    " margin-bottom: 6px; }\n"
    ".entryeditdialog { width: 90%; border: 1px solid #1f3a68; border-collapse: collapse; }\n"
    ".entrydialoghead, .entryeditdialoghead { color: #ffffff; background-color: #3c5a8c;"
    " font-weight: bold; }\n"
    ".entrydialogfoot, .entryeditdialogfoot { background-color: #dde3ee; }\n"
    ".entryfieldeven { background-color: #ffffff; }\n"
    ".entryfieldodd { background-color: #eef1f6; }\n"
    ".entryaction { display: inline; margin: 0; }\n"
    ".checklist td { padding: 1px 4px; }\n"
    ".centerdialog { margin: 0 auto; border: 1px solid #1f3a68; }\n"
    ".ftphead { width: 90%; background-color: #dde3ee; }\n"
    ".notice { color: #660000; font-weight: bold; }\n"
    "#ToolTip { position: absolute; visibility: hidden; z-index: 10; max-width: 320px;"
    " padding: 3px; border: 1px solid #000000; background-color: #ffffe0; font-size: 9pt; }\n"
    "</style>\n";

// Tooltips of the interface: its body calls overhere() on every mouse move
// and holds the element "ToolTip"; help links call showtip and hidetip, and
// the configuration editor's labels EnterContent, Activate and deActivate.
const char kTooltip[] =
    "<script type=\"text/javascript\">\n"
    "<!--\n"
    "var tipx = 0, tipy = 0;\n"
    "function overhere(e) {\n"
    "  e = e || window.event;\n"
    "  if (!e) return;\n"
    "  tipx = e.pageX !== undefined ? e.pageX : e.clientX + document.body.scrollLeft;\n"
    "  tipy = e.pageY !== undefined ? e.pageY : e.clientY + document.body.scrollTop;\n"
    "}\n"
    "function showtip(text) {\n"
    "  var t = document.getElementById('ToolTip');\n"
    "  if (!t) return;\n"
    "  t.innerHTML = text;\n"
    "  t.style.left = (tipx + 12) + 'px';\n"
    "  t.style.top = (tipy + 12) + 'px';\n"
    "  t.style.visibility = 'visible';\n"
    "}\n"
    "function hidetip() {\n"
    "  var t = document.getElementById('ToolTip');\n"
    "  if (t) t.style.visibility = 'hidden';\n"
    "}\n"
    "var tiptext = '';\n"
    "function EnterContent(title, text) {\n"
    "  tiptext = '<b>' + title + '</b><br>' + text;\n"
    "}\n"
    "function Activate() { showtip(tiptext); }\n"
    "function deActivate() { hidetip(); }\n"
    "//-->\n"
    "</script>\n";

// The proxy autoconfiguration script; its row has parse 1, so @INTERFACE@ and @PORT@ are filled in
// from the connection's variables when it is served.
const char kProxyPac[] =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "\treturn \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

// The banner table at the top of every generated page: the logo, fetched as /template/logo through
// the page's base element, beside the release text. It is also served alone as the page
// "interfacehead".
std::string head_table() {
    return std::string("<table class=\"head\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
                       "border=\"0\">\n"
                       "<tr><td width=\"195\"><img src=\"/template/logo\" width=\"195\" "
                       "height=\"42\" border=\"0\" alt=\"Velkaro\"></td>\n"
                       "<td class=\"banner\">Velkaro ") +
           RELEASE_TEXT + "</td></tr>\n</table>\n";
}

// The one layout of every HTML page: relative links reach the interface
// through the base element.
std::string html_page(const char *title, const char *message, const char *head_extra = "") {
    // head_extra goes in before the base element, which lets a row add a Refresh meta. The title
    // appears twice, in the title element and in the dialog head. @NAME@ variables in the message
    // are left as they are for expansion.
    return std::string("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                       "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
                       "<html>\n<head>\n"
                       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n") +
           head_extra + "<base href=\"http://" + INTERFACE_HOST + "/\">\n" +
           "<title>" + title + "</title>\n</head>\n<body>\n" + head_table() +
           "<br>\n<center>\n"
           "<table class=\"dialog\" cellpadding=\"4\" cellspacing=\"0\" border=\"0\">\n"
           "<tr><td class=\"dialoghead\">" +
           title + "</td></tr>\n<tr><td>" + message +
           "</td></tr>\n</table>\n</center>\n</body>\n</html>\n";
}

// One built-in HTML page: its template name, the title of both the title element and the dialog
// head, the dialog's message (which may hold @NAME@ variables) and extra markup for the head.
struct HtmlRow {
    const char *name;
    const char *title;
    const char *message;
    const char *head_extra;
};

// The order here is the order of the built-in table; all of these rows are HTML and expanded.
// "downloading" refreshes itself every second at @URL@, so the client polls until the transfer
// ends.
const HtmlRow kHtmlRows[] = {
    {"unknown", "Error", "Error", ""},
    {"badrequest", "Bad Request", "Bad Request", ""},
    {"badresponse", "Bad Response", "Bad Response", ""},
    {"nodns", "DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed", ""},
    {"nofile", "File not found", "@HTTP_FILE@ not found", ""},
    {"nocache", "Cache file not found", "@URL@ not found", ""},
    {"noconnect", "Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed", ""},
    {"blocked", "Page Blocked", "@URL@ is blocked", ""},
    {"blacklisted", "Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category", ""},
    {"virus", "Virus", "@AVSCANNER@ detected:<font color=\"red\"> @VIRUSNAME@ </font>", ""},
    {"badprotocol", "Protocol not implemented", "Protocol not implemented", ""},
    {"noaccess", "Access denied", "Access denied", ""},
    {"badauth", "Authorization failed", "Authorization failed", ""},
    {"downloadlimit", "Download transfer limit exceeded",
     "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes", ""},
    {"uploadlimit", "Upload transfer limit exceeded",
     "You have exceeded your upload limit of @UPLOADLIMIT@ bytes", ""},
    {"maxrequests", "Request limit exceeded", "Request limit exceeded", ""},
    {"imgfilter", "Possible pornographic image",
     "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@", ""},
    {"downloading", "Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes",
     "<meta http-equiv=\"Refresh\" content=\"1; URL=@URL@\">\n"},
};

// Builds the whole built-in table once, for template_pages: one HTML row per kHtmlRows entry, then
// the fixed rows, and last a row with a null name where readers stop.
std::vector<TemplatePage> build_pages() {
    // The texts live as long as the table: built once, never freed.
    static std::vector<std::string> texts;
    // Room for every HTML page plus the head table: the rows keep c_str() pointers into these
    // strings, and a reallocation could move short strings kept inside the string object and leave
    // those pointers dangling.
    texts.reserve(sizeof kHtmlRows / sizeof kHtmlRows[0] + 1);
    std::vector<TemplatePage> rows;
    for (const HtmlRow &r : kHtmlRows) {
        texts.push_back(html_page(r.title, r.message, r.head_extra));
        // Length -1 makes builtin_page measure the body with strlen; parse 1 has get expand the
        // page's variables.
        rows.push_back({r.name, texts.back().c_str(), "text/html", -1, 1});
    }
    // The head table takes the one extra slot reserved above, so its pointer stays valid as well.
    texts.push_back(head_table());
    const char *head = texts.back().c_str();
    // The images are unsigned byte tables, but a row's body is a const char pointer.
    auto bytes = [](const unsigned char *p) { return reinterpret_cast<const char *>(p); };
    // The head's logo is the dark one with its two palette colours swapped:
    // white on dark.
    static unsigned char logo[sizeof kLogo1];
    // Both copies below read from kLogo1 and not from logo, so the second copy does not read bytes
    // that the first has already overwritten.
    memcpy(logo, kLogo1, sizeof logo);
    memcpy(logo + 13, kLogo1 + 16, 3);
    memcpy(logo + 16, kLogo1 + 13, 3);
    // Rows holding binary data give their exact size, since they contain zero bytes that strlen
    // would stop at; text rows give -1. Only proxy.pac and interfacehead are expanded. "empty" is
    // a zero-length text page.
    const std::vector<TemplatePage> rest = {
        {"proxy.pac", kProxyPac, "application/x-ns-proxy-autoconfig", -1, 1},
        {"interfacehead", head, "text/html", -1, 1},
        {"tinygif", bytes(kTinyGif), "image/gif", (int)sizeof kTinyGif, 0},
        {"logo1", bytes(kLogo1), "image/gif", (int)sizeof kLogo1, 0},
        {"logo", bytes(logo), "image/gif", (int)sizeof logo, 0},
        {"checkeredgif", bytes(kCheckeredGif), "image/gif", (int)sizeof kCheckeredGif, 0},
        {"tinyswf", bytes(kTinySwf), "application/x-shockwave", (int)sizeof kTinySwf, 0},
        {"empty", "", "text/plain", 0, 0},
        {"uparrow", bytes(kUpArrow), "image/gif", (int)sizeof kUpArrow, 0},
        {"downarrow", bytes(kDownArrow), "image/gif", (int)sizeof kDownArrow, 0},
        {"interface.css", kStylesheet, "text/plain", -1, 0},
        {"tooltip", kTooltip, "text/plain", -1, 0},
        {nullptr, nullptr, nullptr, 0, 0},
    };
    // The fixed rows, null terminator included, go after the HTML rows.
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

// Finds a built-in row by name, ignoring case; nullptr when there is none. The map is built on the
// first call from template_pages and maps each lower-cased name to its row.
const TemplatePage *builtin_find(const std::string &name) {
    // Every response's status is looked up here, nearly always in vain: a
    // table by lower-case name instead of a case-blind pass over all pages.
    static const std::unordered_map<std::string, const TemplatePage *> by_name = [] {
        std::unordered_map<std::string, const TemplatePage *> m;
        for (const TemplatePage *p = template_pages(); p->name != nullptr; p++) {
            std::string key(p->name);
            string_tolower(key.data());
            m.emplace(std::move(key), p);  // the first of a name wins, as the pass did
        }
        return m;
    }();
    std::string key(name.c_str());  // as the case-blind comparison read it
    string_tolower(key.data());
    auto found = by_name.find(key);
    return found != by_name.end() ? found->second : nullptr;
}

// Whether a MIME type names an HTML page (parameters allowed).
bool is_html(const char *type) {
    // A null type counts as not HTML, so such a page is expanded with the raw values.
    if (type == nullptr) return false;
    while (*type == ' ' || *type == '\t') type++;
    // "text/html; charset=UTF-8" passes with ';' after the ninth character, and "TEXT/HTML" passes
    // as well; "text/htmlx" fails on the 'x'.
    if (strncasecmp(type, "text/html", 9) != 0) return false;
    const char c = type[9];
    return c == '\0' || c == ';' || c == ' ' || c == '\t';
}

// Expands the variables of conn in page.  An HTML page gets the values
// escaped; names the page uses that conn lacks enter conn's variables
// empty, as they do for a plain page.
void expand(CONNECTION_T *conn, Filebuf *page) {
    // With no connection, the page is expanded against an empty map that is thrown away
    // afterwards.
    std::map<std::string, std::string> none;
    std::map<std::string, std::string> &variables = conn != nullptr ? conn->variables : none;
    // A plain page gets conn's values unescaped, and variables_parse works on conn's own map.
    if (!is_html(page->type)) {
        variables_parse(variables, page);
        return;
    }
    // Each value is HTML-escaped, apostrophes included, so a value such as a URL cannot close an
    // attribute or insert markup into the page.
    std::map<std::string, std::string> escaped;
    for (const auto &v : variables) escaped.emplace(v.first, string_html(v.second, STRING_HTML_APOSTROPHE));
    variables_parse(escaped, page);
    // emplace leaves existing keys alone, so conn keeps its unescaped values; only keys that
    // escaped has and conn lacks are added, with empty values.
    for (const auto &v : escaped) variables.emplace(v.first, std::string());
}

// What get needs of the chosen template, copied out of the section.
struct Choice {
    // matched stays false when no enabled template of that name fits the connection's profiles;
    // code -1 leaves the status to the caller.
    bool matched = false;
    int code = -1;
    std::string file;
    std::string mimetype;
    int type = TEMPLATE_TYPE_FILE;
    int parse = 0;
};

// The page of a template file: absolute, or relative to the directory.  A
// joined path that does not fit is refused rather than cut, which could name
// another file.  A file that cannot be read gives an empty page.
std::unique_ptr<Filebuf> file_page(const std::string &name, const std::string &directory,
                                   const std::string &file, const std::string &mimetype) {
    auto page = std::make_unique<Filebuf>();
    // file is read at [0], so it must not be empty; get only calls this with a non-empty file.
    // With no directory set, the name is used as it is given.
    const bool relative = file[0] != '/' && !directory.empty();
    // For example, directory "/etc/t" and file "a.html" give "/etc/t/a.html".
    const std::string path = relative ? directory + "/" + file : file;
    // Only a joined path is checked for its length; an absolute name is passed to Read as it is.
    if (relative && path.size() > TEMPLATE_PATH_MAX)
        putlog(LOG_WARNING, "template %s: path %s is longer than %zu characters", name.c_str(),
               path.c_str(), TEMPLATE_PATH_MAX);
    else if (page->Read(path.c_str()) == -1)
        putlog(LOG_WARNING, "template %s: cannot read %s", name.c_str(), path.c_str());
    // A configured MIME type is set on the page even when the read failed, so an empty page still
    // carries the configured type.
    if (!mimetype.empty()) page->type = xstrdup(mimetype.c_str());
    return page;
}

std::unique_ptr<Filebuf> builtin_page(TemplateSection *section, CONNECTION_T *conn,
                                      const TemplatePage *row) {
    auto page = std::make_unique<Filebuf>();
    // The built-in rows spell HTML exactly "text/html", so an exact comparison is enough here.
    const bool html = strcmp(row->mimetype, "text/html") == 0;
    const int length = row->length == -1 ? (int)strlen(row->body) : row->length;
    // Built-in HTML pages carry the interface's stylesheet, the configured
    // one when there is one: in their head, since nothing may come before
    // the document type.  A page without a head (the page-head table) takes
    // it in front.
    const char *head_end = html ? strstr(row->body, "</head>") : nullptr;
    // before is the offset of "</head>", so the stylesheet goes in just before it and the rest of
    // the body, "</head>" included, follows. In the head table no "</head>" is found, before is 0
    // and the stylesheet comes first.
    const int before = head_end != nullptr ? (int)(head_end - row->body) : 0;
    // A built-in page is small.
    if (before > 0) VK_ASSERT(page->Add(row->body, before) == 1);
    // insert goes through get, so a configured "interface.css" template replaces kStylesheet. That
    // page is text/plain, so this step does not run again for it.
    if (html) section->insert(conn, page.get(), "interface.css");
    VK_ASSERT(page->Add(row->body + before, length - before) == 1);
    page->type = xstrdup(row->mimetype);
    return page;
}

}  // namespace

// The table is built on the first call and lives for the rest of the program; the pointer stays
// valid, and the last row has a null name.
const TemplatePage *template_pages() {
    static const std::vector<TemplatePage> pages = build_pages();
    return pages.data();
}

// Copies the fields of one configured item by their index; the item's types were fixed by the
// require_item calls of the section.
Template::Template(const Item &item) {
    const FieldVector &f = item.fields;
    enabled = f[TEMPLATE_ENABLED].value;
    comment = f[TEMPLATE_COMMENT].text;
    profiles = f[TEMPLATE_PROFILES].strings;
    name = f[TEMPLATE_NAME].text;
    file = f[TEMPLATE_FILE].text;
    mimetype = f[TEMPLATE_MIMETYPE].text;
    code = f[TEMPLATE_CODE].value;
    // A status line needs a three-digit status; anything else, such as the 0
    // of an item without a code, leaves the status to the caller.
    if (code != -1 && (code < 100 || code > 999)) {
        putlog(LOG_WARNING, "template %s: %d is no status code, the caller's status is sent",
               name.c_str(), code);
        code = -1;
    }
    type = f[TEMPLATE_TYPE].value;
    parse = f[TEMPLATE_PARSE].value;
}

// One global, the template directory, and one list of items whose fields are listed below; flag
// fields accept an int or a bool.
TemplateSection::TemplateSection() : Section("templates", 0) {
    require_global(TEMPLATE_DIRECTORY, {FIELD_STRING});
    const std::initializer_list<int> flag = {FIELD_INT, FIELD_BOOL};
    const std::initializer_list<int> text = {FIELD_STRING};
    require_item(0, TEMPLATE_ENABLED, flag);
    require_item(0, TEMPLATE_COMMENT, text);
    require_item(0, TEMPLATE_PROFILES, {FIELD_STRING_LIST});
    require_item(0, TEMPLATE_NAME, text);
    require_item(0, TEMPLATE_FILE, text);
    require_item(0, TEMPLATE_MIMETYPE, text);
    require_item(0, TEMPLATE_CODE, {FIELD_INT});
    require_item(0, TEMPLATE_TYPE, {FIELD_INT, FIELD_STRING_SELECT_ONE});
    require_item(0, TEMPLATE_PARSE, flag);
    // A pointer into globals, so get reads whatever value the directory has at that moment, under
    // the read lock.
    directory = &globals[TEMPLATE_DIRECTORY].text;
}

TemplateSection::~TemplateSection() { templates.clear(); }

// The new list is built aside and swapped in as a whole; the old list goes when fresh leaves
// scope.
void TemplateSection::update() {
    std::list<Template> fresh;
    for (const Item &item : subsections[0].items) fresh.emplace_back(item);
    templates.swap(fresh);
}

// Finds and builds the page called name for conn, or returns nullptr. Only a matched template
// writes *code.
std::unique_ptr<Filebuf> TemplateSection::get(CONNECTION_T *conn, const std::string &name,
                                              int *code) {
    // Without a connection, templates are matched against an empty list of profiles.
    static const StringList no_profiles;
    const StringList &profiles = conn != nullptr ? conn->profiles : no_profiles;
    Choice choice;
    std::string directory_copy;
    {
        SectionReadGuard g(*this);
        // The first enabled template whose profiles fit and whose name matches, ignoring case,
        // wins; templates with an empty name are skipped. Its values are copied so that nothing
        // points into templates once the lock is released.
        for (const Template &t : templates) {
            if (t.enabled != 1 || !profile_find(profiles, t.profiles)) continue;
            if (t.name.empty() || strcasecmp(t.name.c_str(), name.c_str()) != 0) continue;
            choice.matched = true;
            choice.code = t.code;
            choice.file = t.file;
            choice.mimetype = t.mimetype;
            choice.type = t.type;
            choice.parse = t.parse;
            break;
        }
        // Only a file page reads it, and the copy is an allocation.
        if (choice.matched && choice.type == TEMPLATE_TYPE_FILE) directory_copy = *directory;
    }

    std::unique_ptr<Filebuf> page;
    int parse = choice.parse;
    // A template with an empty file falls back to the built-in page of the same name, but its code
    // is still returned below, and the parse flag comes from the built-in row.
    if (!choice.matched || choice.file.empty()) {
        const TemplatePage *row = builtin_find(name);
        // An unknown name with no template gives nullptr, and callers then send or insert nothing.
        if (row == nullptr) return nullptr;
        page = builtin_page(this, conn, row);
        parse = row->parse;
    } else if (choice.type == TEMPLATE_TYPE_FILE) {
        page = file_page(name, directory_copy, choice.file, choice.mimetype);
    } else if (choice.type == TEMPLATE_TYPE_PROGRAM) {
        // The program runs for conn, and its output, a header followed by a body, becomes the
        // page.
        page = template_program_page(
            std::unique_ptr<Filebuf>(external_exec(conn, choice.file.c_str(), nullptr, 0, nullptr)));
        if (page == nullptr) {
            putlog(LOG_TEMPLATE, "template %s: program %s gave no page", name.c_str(),
                   choice.file.c_str());
            return nullptr;
        }
    } else {
        // Any other type value gives no page.
        return nullptr;
    }

    // Only the value 1 turns expansion on; expansion runs after the page is built, so a program's
    // output is expanded too.
    if (parse == 1) expand(conn, page.get());
    // Built-in pages without a template leave *code as it was; send starts it at -1, so the
    // caller's status is used.
    if (choice.matched && code != nullptr) *code = choice.code;
    return page;
}

// Appends the page called name to buffer. Returns 1 also for an empty page, and 0 when there is no
// page or it does not fit in buffer.
int TemplateSection::insert(CONNECTION_T *conn, Filebuf *buffer, const std::string &name) {
    std::unique_ptr<Filebuf> page = get(conn, name, nullptr);
    if (page == nullptr) return 0;
    if (page->size > 0 && buffer->Add(page->data, page->size) == 0) {
        putlog(LOG_ERROR, "template %s: page too large to insert", name.c_str());
        return 0;
    }
    return 1;
}

// Sends the page called name as the whole response to conn, with the template's code or else
// status. Returns 0 when nothing was sent.
int TemplateSection::send(const std::string &name, CONNECTION_T *conn, int status) {
    // A connection without a client gets nothing, and no page is built for it.
    if (conn->flags & CONN_NO_CLIENT) return 0;
    int code = -1;
    std::unique_ptr<Filebuf> page = get(conn, name, &code);
    if (page == nullptr) return 0;

    HEADER *header = header_new();
    header->type = HEADER_RESPONSE;
    // For example, a template with code 200 serving "blocked" sends 200 even when the caller
    // passed 403.
    header->code = code != -1 ? code : status;
    header->flags |= HEADER_HAS_LENGTH;
    header->content_length = page->size;
    // A page without a type, such as a program page whose header had no Content-Type, is sent as
    // text/plain.
    const char *mime = page->type != nullptr ? page->type : "text/plain";
    header_set(&header->content_type, mime);
    header_set(&header->cache_control, "no-cache");

    conn->log.set_cachecode(CACHE_CODE_TCP_MISS);
    conn->log.set_peercode(PEER_CODE_DIRECT);
    conn->log.peer = PRODUCT_NAME;
    // A HEAD request gets the header only, so 0 body bytes are logged.
    conn->log.size = (conn->flags & CONN_HEAD) ? 0 : page->size;  // the body the client gets
    conn->log.status = header->code;
    conn->log.mime = mime;

    // The serialiser and the sections it asks judge the response in place.
    HEADER *previous = conn->response;
    conn->response = header;
    int sent = header_send(header, conn, NET_CLIENT, HEADER_KIND_RESPONSE);
    // The connection's own response is put back whether or not the header went out, and the
    // temporary header is freed here.
    conn->response = previous;
    http_header_free(header);
    // The body is sent only after the header went out.
    if (sent) sent = http_send_body(conn, page.get());
    if (!sent) return 0;
    putlog(LOG_TEMPLATE, "sent %s", name.c_str());
    return 1;
}

// Picks the template name: the rule's, else the section's, else fallback. For example, "",
// "blocked2", "blocked" gives "blocked2". fallback must not be null, because it is made into a
// std::string.
std::string template_choose(const std::string &rule_template, const std::string &section_template,
                            const char *fallback) {
    if (!rule_template.empty()) return rule_template;
    if (!section_template.empty()) return section_template;
    return fallback;
}

int template_block(CONNECTION_T *conn, const std::string &name, int status, const char *filter,
                   const char *log_filter, const std::string &log_reason) {
    // Set before sending so that the page can show the filter as @FILTER@.
    conn->variables["FILTER"] = filter;
    const int sent = template_section != nullptr ? template_section->send(name, conn, status) : 0;
    // The log's filter and reason are set whether or not the page was sent; the result is send's
    // result, or 0 with no section.
    conn->log.filter = log_filter;
    conn->log.reason = log_reason;
    return sent;
}

// Turns a program's output into a page, with the type taken only from the Content-Type of the
// output's header. Null or empty output gives nullptr, which get logs.
std::unique_ptr<Filebuf> template_program_page(std::unique_ptr<Filebuf> output) {
    if (output == nullptr || output->size == 0) return nullptr;
    // The copy hands the header functions a text that ends in a NUL.
    const std::string text(output->data, output->size);
    const int length = header_length(text.c_str(), (int)text.size());
    HEADER *header = http_header_parse_response(text.substr(0, length).c_str());
    // The header's length is trimmed off the output, so the remaining bytes are the page.
    output->Trim(length);
    free(output->type);
    output->type = nullptr;
    // When the header does not parse or has no Content-Type, the type stays null and send uses
    // text/plain.
    if (header != nullptr && header->content_type != nullptr)
        output->type = xstrdup(header->content_type);
    http_header_free(header);
    return output;
}
