/*
 * Maps a numeric status code to the reason phrase written on the status line by scanning a fixed
 * table of the codes this server sends. A code the table lacks yields an empty view.
 */
#include "http/status_text.hpp"

#include <array>

namespace cobaltine::http {
namespace {

struct StatusRow {
  int status;
  std::string_view text;
};

// The rows are string literals in a constexpr array, so every view that statusText returns points
// at static storage and stays valid for the whole program.
constexpr std::array statusRows{
    StatusRow{100, "Continue"},
    StatusRow{200, "OK"},
    StatusRow{204, "No Content"},
    StatusRow{206, "Partial Content"},
    StatusRow{301, "Moved Permanently"},
    StatusRow{302, "Found"},
    StatusRow{304, "Not Modified"},
    StatusRow{400, "Bad Request"},
    StatusRow{403, "Forbidden"},
    StatusRow{404, "Not Found"},
    StatusRow{405, "Method Not Allowed"},
    StatusRow{412, "Precondition Failed"},
    StatusRow{416, "Requested Range Not Satisfiable"},
    StatusRow{417, "Expectation Failed"},
    StatusRow{431, "Request Header Fields Too Large"},
    StatusRow{500, "Internal Server Error"},
    StatusRow{501, "Not Implemented"},
    StatusRow{505, "HTTP Version Not Supported"},
};

}  // namespace

std::string_view statusText(int status) {
  for (const StatusRow& row : statusRows)
    if (row.status == status) return row.text;
  return {};
}

}  // namespace cobaltine::http
