// The two stores' constructors and what their SQL shares.
#ifndef MPARSE_FLEET_STORE_IMPL_H
#define MPARSE_FLEET_STORE_IMPL_H

#include <memory>
#include <string>
#include <vector>

#include "mparse/fleet/store.h"

namespace mparse::fleet {

std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool creating);
std::unique_ptr<Store> open_postgres_store(const std::string& url);

// Why the devices cannot be added together, or "": device_topics_problem of
// each, and no topic (of either kind) twice among them.
std::string batch_topics_problem(const std::vector<Device>& devices);

// enqueue_all's work inside the store's open transaction: the devices a page
// at a time in id order (locked page by page, in the order every writer locks
// them), store.enqueue_rows(page) for each, progress with its ids after each
// page; returns how many it queued.
template <typename S>
std::uint64_t enqueue_every_device(S& store, const NewJob& proto, std::int64_t now_ms,
                                   const Store::Progress& progress)
{
    constexpr std::size_t kPage = 1000;
    std::uint64_t count = 0;
    std::string after;
    for (;;) {
        const std::vector<std::string> page = store.device_ids(after, kPage);
        if (page.empty()) {
            break;
        }
        std::vector<NewJob> jobs(page.size(), proto);
        for (std::size_t i = 0; i < page.size(); ++i) {
            jobs[i].device_id = page[i];
        }
        const std::vector<std::int64_t> queued = store.enqueue_rows(jobs, now_ms);
        count += queued.size();
        after = page.back();
        if (progress) {
            progress(queued);
        }
    }
    if (count == 0) {
        throw BadInput("the store has no devices");
    }
    return count;
}

// The job row a queued job starts as (its id not yet given).
Job queued_job(const NewJob& j, std::int64_t now_ms);

// The history line of a queued job.
std::string queued_text(const NewJob& j, std::int64_t now_ms);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_STORE_IMPL_H
