// The name of a table case as the test's name: the `name` field of the
// case, for INSTANTIATE_TEST_SUITE_P's name generator.
#ifndef GW_TEST_PARAM_NAME_H
#define GW_TEST_PARAM_NAME_H

#include <gtest/gtest.h>

#include <string>

struct param_name {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T> &info) const
    {
        return std::string(info.param.name);
    }
};

#endif
