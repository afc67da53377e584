/*
 * Turns the exception that ended a task into the text its failure carries.
 */
#include "util/async.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace velmora::async {

std::string describe_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const asio::system_error& e) {
    // Handled before std::exception, its base class, so a cancelled wait is not called a panic.
    if (e.code() == asio::error::operation_aborted) return "task was cancelled";
    return std::string("task panicked: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked with an unknown exception";
  }
}

}  // namespace velmora::async
