// Log lines name their source file from the repository root, whatever
// directory the program was built in.
#include "runtime/klist.h"
#include "runtime/ksock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// What `fn` writes on standard error.
template <typename F>
std::string stderr_of(F fn)
{
    fflush(stderr);
    FILE *sink = tmpfile();
    int saved = dup(fileno(stderr));
    dup2(fileno(sink), fileno(stderr));
    fn();
    fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::string out;
    rewind(sink);
    for (int c = fgetc(sink); c != EOF; c = fgetc(sink))
        out += static_cast<char>(c);
    fclose(sink);
    return out;
}

TEST(klog, names_the_source_file_from_the_repository_root)
{
    struct klist registry;
    klist_init(&registry, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    std::string out =
        stderr_of([&] { EXPECT_EQ(ksock_send(&registry, 12345, "x", 1), -1); });
    EXPECT_NE(out.find("\033[1;31msrc/runtime/ksock.cpp:"), std::string::npos) << out;
    // The checkout's own path (ctest passes it) appears nowhere.
    const char *checkout = getenv("GW_SOURCE_DIR");
    if (checkout != nullptr) {
        EXPECT_EQ(out.find(checkout), std::string::npos) << out;
    }
    klist_destroy(&registry);
}

} // namespace
