// The two stores' constructors and what their SQL shares.
#ifndef MPARSE_FLEET_STORE_IMPL_H
#define MPARSE_FLEET_STORE_IMPL_H

#include <memory>
#include <string>

#include "mparse/fleet/store.h"

namespace mparse::fleet {

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool creating);
std::unique_ptr<Store> open_postgres_store(const std::string& url);

// The history line of a queued job.
std::string queued_text(const NewJob& j, std::int64_t now_ms);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_STORE_IMPL_H
