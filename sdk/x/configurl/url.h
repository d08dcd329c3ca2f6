// The URL and query parser, under the names the configuration code uses.
#pragma once

#include "sdk/internal/url/url.h"

namespace configurl {

using url::ParseQuery;
using url::ParseURL;
using url::PathUnescape;
using url::QueryEscape;
using url::QueryResult;
using url::QueryUnescape;
using url::RedactURLText;
using url::URL;
using url::Userinfo;
using url::Values;

}  // namespace configurl
