#pragma once
// The durable generation jobs: the table ai_generation_jobs in projects.db, with its additive
// migration and the scrub pass that rewrites sensitive fields of old rows, and the store
// operations the job commands share.
//
// Every operation opens its own connection through open_project_db and closes it before it
// returns (open_generation_job_db hands it to the caller instead). The schema step (creation,
// migration, the scrub pass) runs under the write lock on the first opening of a database file in
// this process; the process then remembers the file as current and later openings skip it.
// Texts read back are decoded as UTF-8 (invalid bytes become U+FFFD).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "commands/generation/generation_job_record.hpp"
#include "util/sqlite.hpp"

namespace velmora {

template <class T = void>
using JobStoreResult = std::expected<T, std::string>;

// Creates the table and its indexes, adds the columns older tables lack, scrubs the rows that
// have not been through the sanitizers yet and rewrites, decoded, texts that are not UTF-8; all
// in one BEGIN IMMEDIATE transaction, once per process and database file.
JobStoreResult<> init_generation_job_schema(sqlite::Connection& connection);

// A new connection to projects.db with the job table ready.
JobStoreResult<sqlite::Connection> open_generation_job_db(const AppPaths& paths);

// One row by job id (exact, case-sensitive), or nothing when no row has it.
JobStoreResult<std::optional<GenerationJobRow>> load_generation_job(const AppPaths& paths,
                                                                    std::string_view job_id);
// The same on a connection the caller holds (inside its transaction).
JobStoreResult<std::optional<GenerationJobRow>> load_generation_job_on(
    sqlite::Connection& connection, std::string_view job_id);

// The reply form of one row; a missing row fails with `missing_text`.
JobStoreResult<Json> load_generation_job_record(const AppPaths& paths, std::string_view job_id,
                                                std::string_view missing_text);

// Checks and sanitizes the values before the database is opened, then inserts the row. An id
// that already exists fails; the existing row is never replaced.
JobStoreResult<> insert_generation_job_row(const AppPaths& paths, const NewGenerationJob& job);

// Whether a failure of a store operation may pass by itself, so that the same write is worth
// trying again later: the file locked by another writer, a full disk, an I/O fault, a file that
// cannot be opened for now. A refusal by the status rules, a missing row or a stored value that
// cannot be read never pass.
bool store_failure_can_pass(std::string_view error);

// Sets updated_at to now; an id without a row changes nothing.
JobStoreResult<> touch_generation_job(const AppPaths& paths, std::string_view job_id);

}  // namespace velmora
