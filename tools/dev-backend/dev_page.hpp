// The dev backend's page at /: agents, jobs with their receipts drawn, and a
// form to queue receipts. One HTML document with its CSS and script inline.
#pragma once

#include <string_view>

extern const std::string_view kDevPage;
