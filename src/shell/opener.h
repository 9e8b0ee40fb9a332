#pragma once

// The desktop opener: hands a file, folder or address to the person's default program
// through xdg-open without waiting for it, and the two page commands built on it: opening
// the logs folder and handing a reminder to the calendar.
// Thread: any; each call starts one process and one waiter thread.

#include "base/process.h"
#include "base/result.h"

#include <string>
#include <string_view>


// Starts xdg-open with the target; answers once it has started. A target that begins with
// "-" is passed as an absolute path so that it can never read as an option.
Result<void> open_with_system(std::string const& target);

// Reaps the child on a thread of its own, so it never stays behind as a zombie.
void child_wait_detached(Child child);

// The checks of a reminder hand-over; the error is the sentence the page gets.
Result<void> reminder_check(std::string_view id, std::string_view ics);
