/*
 * Compares the requests recorded by the simulated server with an expected list, position by
 * position, through gtest checks that let one run report several differences.
 */
#include "sent_request.hpp"

#include <gtest/gtest.h>

namespace testsupport {

void expect_sent(const platform_sim::Server& sim, const std::vector<SentRequest>& expected, const std::string& label,
                 const ExpectedHeaders& every) {
    const auto requests = sim.requests();
    // A different count ends the function here, because the loop below reads both lists by the
    // same index.
    ASSERT_EQ(requests.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& got = requests[i];
        EXPECT_EQ(got.method, expected[i].method) << label << " #" << i;
        EXPECT_EQ(got.target, expected[i].target) << label << " #" << i;
        EXPECT_EQ(got.body, expected[i].body) << label << " #" << i;
        ExpectedHeaders headers = expected[i].headers;
        headers.insert(every.begin(), every.end());  // keeps the record's own
        for (const auto& [name, value] : headers) EXPECT_EQ(got.header(name), value) << label << " #" << i << " " << name;
    }
}

}  // namespace testsupport
