// Memory exhaustion inside the SIP library, for the failure paths that only
// a failed allocation reaches: while an osip_alloc_fault lives, every
// allocation the library makes of exactly `size` bytes fails (the size of
// one record kind, e.g. sizeof(osip_authorization_t)); every other one is
// served by malloc. The library's allocators are its own hooks, so nothing
// outside it is touched.
#ifndef TESTS_UNIT_SIP_OSIP_FAULT_H
#define TESTS_UNIT_SIP_OSIP_FAULT_H

#include "sip/sipstack.h"

#include <cstdlib>

namespace sipworld {

class osip_alloc_fault {
public:
    explicit osip_alloc_fault(size_t size)
    {
        fault_size() = size;
        fault_count() = 0;
        osip_set_allocators(refuse_size, realloc, free);
    }
    ~osip_alloc_fault() { osip_set_allocators(nullptr, nullptr, nullptr); }
    osip_alloc_fault(const osip_alloc_fault &) = delete;
    osip_alloc_fault &operator=(const osip_alloc_fault &) = delete;

    // How many allocations were refused so far.
    int refused() const { return fault_count(); }

private:
    static size_t &fault_size()
    {
        static size_t size;
        return size;
    }
    static int &fault_count()
    {
        static int count;
        return count;
    }
    static void *refuse_size(size_t size)
    {
        if (size == fault_size()) {
            fault_count()++;
            return nullptr;
        }
        return malloc(size);
    }
};

} // namespace sipworld

#endif
