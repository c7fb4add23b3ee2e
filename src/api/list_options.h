#pragma once

#include <cstdint>
#include <string>

#include "net/url_values.h"

namespace vorn::api {

// Query parameters of a request, keys sorted when encoded.
using Query = net::UrlValues;

// Paging of list endpoints; records that embed it add its keys to their query.
struct ListOptions {
  std::int64_t PageSize = 0;  // "page_size"
  std::int64_t Page = 0;      // "page"

  void AppendQuery(Query& query) const {
    query["page_size"] = {std::to_string(PageSize)};
    query["page"] = {std::to_string(Page)};
  }
  Query ToQuery() const {
    Query query;
    AppendQuery(query);
    return query;
  }
};

}  // namespace vorn::api
