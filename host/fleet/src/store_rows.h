// One description of the rows both stores keep: a table of columns for a
// device and one for a job. Each store derives its schema, its column lists,
// reading a row by column, its UPDATE text and its binds from these tables,
// with its own SQL type for each kind. A new device field is one line in
// device_columns() (store.cpp).
//
// And what both stores do alike: with_jobs, a claimed or locked round's jobs
// in four queries, each store giving the text of its queries.
#ifndef MPARSE_FLEET_STORE_ROWS_H
#define MPARSE_FLEET_STORE_ROWS_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "mparse/fleet/store.h"

namespace mparse::fleet {

// What a column holds, for each store's SQL type.
enum class Kind : std::uint8_t {
    text,   // a string
    small,  // an integer of 32 signed bits or fewer (versions, SEQ, flags, yes/no)
    big,    // a 64-bit integer (counters, times, bit sets)
    blob,   // bytes
    state   // a JobState, stored by its name
};

// What a column is for (bits).
enum Role : unsigned {
    kKey = 1u,      // the row's id: never rewritten, names the row in an UPDATE
    kUnique = 2u,   // no two rows share it
    kWritten = 4u,  // rewritten by Transaction::write
    kFlag = 8u,     // not 0: the device is listed by flagged_devices
    kDue = 16u      // the due time claims are ordered by (its own index)
};

// A column of rows R: its name, kind, roles, and how to read and set it in R
// (get and set for the integer kinds and state, text or blob for the others).
template <typename R>
struct Column {
    const char* name;
    Kind kind;
    unsigned roles;
    std::int64_t (*get)(const R&);
    void (*set)(R&, std::int64_t);
    std::string R::*text;
    Bytes R::*blob;

    bool is(Role r) const { return (roles & r) != 0; }
};

template <typename R, auto M>
Column<R> number_column(const char* name, Kind kind, unsigned roles)
{
    using T = std::remove_reference_t<decltype(std::declval<R&>().*M)>;
    return {name,
            kind,
            roles,
            [](const R& r) { return static_cast<std::int64_t>(r.*M); },
            [](R& r, std::int64_t v) { r.*M = static_cast<T>(v); },
            nullptr,
            nullptr};
}

template <typename R>
Column<R> text_column(const char* name, std::string R::*m, unsigned roles)
{
    return {name, Kind::text, roles, nullptr, nullptr, m, nullptr};
}

template <typename R>
Column<R> blob_column(const char* name, Bytes R::*m, unsigned roles)
{
    return {name, Kind::blob, roles, nullptr, nullptr, nullptr, m};
}

// The tables, in the order of the columns in the schema and in every list.
const std::vector<Column<Device>>& device_columns();
const std::vector<Column<Job>>& job_columns();

// A row of a result, by column number.
class RowReader {
  public:
    virtual ~RowReader() = default;
    virtual std::int64_t i64(int col) const = 0;
    virtual std::string text(int col) const = 0;
    virtual Bytes bytes(int col) const = 0;
};

// The row read from columns first, first + 1, ... of row, in the table's order.
template <typename R>
R read_row(const std::vector<Column<R>>& columns, const RowReader& row, int first = 0)
{
    R r;
    int at = first;
    for (const Column<R>& c : columns) {
        switch (c.kind) {
            case Kind::text:
                r.*c.text = row.text(at);
                break;
            case Kind::blob:
                r.*c.blob = row.bytes(at);
                break;
            case Kind::state:
                c.set(r, static_cast<std::int64_t>(parse_state(row.text(at))));
                break;
            case Kind::small:
            case Kind::big:
                c.set(r, row.i64(at));
                break;
        }
        ++at;
    }
    return r;
}

// "p.a, p.b, ...": the columns' names, each after prefix (may be empty); the
// due column after due_prefix instead.
template <typename R>
std::string column_list(const std::vector<Column<R>>& columns, const std::string& prefix,
                        const std::string& due_prefix)
{
    std::string s;
    for (const Column<R>& c : columns) {
        s += (s.empty() ? "" : ", ") + (c.is(kDue) ? due_prefix : prefix) + c.name;
    }
    return s;
}

template <typename R>
std::string column_list(const std::vector<Column<R>>& columns, const std::string& prefix = "")
{
    return column_list(columns, prefix, prefix);
}

// The name of the key column.
template <typename R>
const char* key_name(const std::vector<Column<R>>& columns)
{
    const auto key =
        std::find_if(columns.begin(), columns.end(), [](const Column<R>& c) { return c.is(kKey); });
    return key == columns.end() ? "id" : key->name;
}

// "a != 0 OR b != 0 ...": a device with a flag column set.
std::string flagged_condition(const std::string& prefix = "");

// The text of with_jobs's queries in one store. Each takes the round's device
// ids as its first parameter; first_waiting takes max_waiting and now_ms as its
// second and third. Rows are job rows in job_columns()'s order, but summary's:
// device id, count, earliest deadline.
struct JobQueries {
    std::string open;           // in_flight and expiring jobs, by key version and counter
    std::string summary;        // waiting jobs by device: how many, the earliest deadline
    std::string all_waiting;    // every waiting job, by id
    std::string first_waiting;  // the first max_waiting by id, and those past their deadline
};

// Runs sql with the device ids (and the extra integer parameters), calling
// each for every row.
using EachRow = std::function<void(const RowReader&)>;
using RunJobQuery =
    std::function<void(const std::string& sql, const std::vector<std::string>& ids,
                       const std::vector<std::int64_t>& extra, const EachRow& each)>;

// The devices with their open jobs, the waiting summary, and (max_waiting > 0)
// their waiting jobs: all of them when each device's fit in max_waiting (the
// common case, without window functions), else the first by id and those past
// their deadline.
std::vector<DeviceWork> with_jobs(std::vector<Device> devices, std::int64_t now_ms,
                                  std::size_t max_waiting, const JobQueries& q,
                                  const RunJobQuery& run);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_STORE_ROWS_H
