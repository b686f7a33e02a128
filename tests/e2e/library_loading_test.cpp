// libcurl and libpq are opened on first use, not linked: the binary does not
// name them, the paths that send no request run without them, and a missing,
// broken or outdated libcurl is a plain error at the first request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <curl/curlver.h>

#include "platform_sim/sim.hpp"
#include "run.hpp"

using namespace testsupport;

TEST(LibraryLoading, BinaryNamesNeitherLibcurlNorLibpq) {
    Sandbox sb;
    RunResult dynamic = sb.run_binary("/usr/bin/readelf", {"-d", olvy_binary()}, {});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    ASSERT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << "not the dynamic section:\n" << dynamic.out;
    for (const char* library : {"libcurl", "libpq"}) EXPECT_EQ(dynamic.out.find(library), std::string::npos) << library;
}

TEST(LibraryLoading, UnusableLibcurlFailsTheFirstRequestOnly) {
    platform_sim::Server server;
    Sandbox sb;
    const auto tokens = server.issue_tokens();
    sb.write_cli_toml("active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + server.base_url() +
                      "\"\naccess_token = \"" + tokens.access_token + "\"\n");
    TempDir broken;
    // Longer than an ELF header, so the loader reads one and rejects it.
    write_file(broken.path() / "libcurl.so.4", std::string(256, 'x'));

    struct Library {
        std::string name;
        std::string folder;
        std::string error;         // of a request
        std::string stream_error;  // of a streamed request, when it differs
    };
    const std::string refused = "libcurl.so.4 refused CURLOPT_PROTOCOLS_STR: An unknown option was passed in to libcurl\n";
    const std::vector<Library> libraries = {
        {"not a library", broken.path().string(),
         "error: failed to build HTTP client: cannot load libcurl.so.4 (" + broken.path().string() +
             "/libcurl.so.4: invalid ELF header); install the Debian package libcurl4\n",
         ""},
        {"older than what the program uses", OLVY_OLD_LIBCURL_DIR,
         "error: failed to build HTTP client: libcurl.so.4 is version 7.74.0, older than 7.85.0, the first release "
         "with everything this program uses; install a current Debian package libcurl4\n",
         ""},
        // Older than the headers is no reason to refuse a library; an option
        // it lacks fails the request that sets it, by name.
        {"the oldest usable, lacking an option", OLVY_LIBCURL_WITHOUT_OPTION_DIR, "error: request failed: " + refused,
         "error: failed to open stream request: " + refused},
    };
    static_assert(LIBCURL_VERSION_NUM > 0x075500, "the headers are newer than the oldest usable library");
    // What never sends a request behaves as with a working library.
    const std::vector<std::vector<std::string>> offline = {
        {"--version"}, {"--help"}, {"--output", "yaml", "apps", "list"}, {"config", "profile", "list"}};

    for (const auto& library : libraries) {
        SCOPED_TRACE(library.name);
        RunOptions options;
        options.env["LD_LIBRARY_PATH"] = library.folder;
        const std::vector<std::vector<std::string>> requests = {
            {"whoami"}, {"--workspace", "ws_demo", "logs", "--app-id", "shop", "--tail"}};
        for (const auto& argv : requests) {
            RunResult r = sb.run(argv, options);
            const bool streamed = argv.back() == "--tail" && !library.stream_error.empty();
            EXPECT_EQ(r.exit_code, 1) << argv.front();
            EXPECT_EQ(r.err, streamed ? library.stream_error : library.error) << argv.front();
            EXPECT_EQ(r.out, "") << argv.front();
        }
        for (const auto& argv : offline) {
            RunResult expected = sb.run(argv);
            RunResult r = sb.run(argv, options);
            EXPECT_EQ(r.exit_code, expected.exit_code) << argv.front();
            EXPECT_EQ(r.out, expected.out) << argv.front();
            EXPECT_EQ(r.err, expected.err) << argv.front();
        }
    }
    EXPECT_TRUE(server.requests().empty());
    // The same home with the packaged library: the request goes out.
    EXPECT_EQ(sb.run({"whoami"}).exit_code, 0);
    EXPECT_EQ(server.requests().size(), 1u);
}
