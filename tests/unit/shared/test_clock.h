// test_clock: the test clock of the agent's unit tests, stepped as the
// system tests step theirs: a private root (GW_ROOT) holding the step file,
// the step itself, and the timers that still hold a record.
#ifndef GW_TESTS_UNIT_SHARED_TEST_CLOCK_H
#define GW_TESTS_UNIT_SHARED_TEST_CLOCK_H

#include "gw_clock.h"
#include "runtime/klist.h"
#include "runtime/ktimer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace test_clock {

// A new root from `tmpl` ("/tmp/gwX.XXXXXX") with its "/tmp" folder, set as
// GW_ROOT; "" when none could be made.
inline std::string make_root(const char *tmpl)
{
    std::string dir = tmpl;
    if (mkdtemp(&dir[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << tmpl;
        return "";
    }
    mkdir((dir + "/tmp").c_str(), 0755);
    setenv("GW_ROOT", dir.c_str(), 1);
    return dir;
}

// The root goes, its step file with it, and GW_ROOT is unset.
inline void remove_root(const std::string &root)
{
    unlink((root + GW_CLOCK_STEP_FILE).c_str());
    gw_clock_refresh();
    unsetenv("GW_ROOT");
    rmdir((root + "/tmp").c_str());
    rmdir(root.c_str());
}

// Moves the root's clock `ms` past the step in force; the loops read it at
// their next refresh.
inline void step(const std::string &root, int64_t ms)
{
    std::string path = root + GW_CLOCK_STEP_FILE, tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%lld\n", static_cast<long long>(gw_clock_step_ms() + ms));
    fclose(f);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// Moves the clock just past `ms` and runs the timers then due, as a loop
// turn does.
inline void run_past(const std::string &root, struct ktimer *timers, int64_t ms)
{
    step(root, ms + 1);
    gw_clock_refresh();
    ktimer_run(timers);
}

// The timers whose argument is `record`.
inline int holding(const struct ktimer *timers, const void *record)
{
    int n = 0;
    for (struct klist_node *node = timers->items.head; node; node = node->next)
        if (static_cast<struct ktimer_item *>(node->element)->arg == record)
            n++;
    return n;
}

} // namespace test_clock

#endif
