// The HTTP floor of the license server's benchmarks: the server's own HTTP
// layer (Beast, worker pool, limits) answering one constant document, so that
// the API's cost can be told apart from HTTP's.
#include <cstdio>
#include <iostream>

#include "http_server.h"

int main(int argc, char** argv) {
    server::ServeOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    if (argc > 1) options.workers = static_cast<std::size_t>(std::atoi(argv[1]));
    server::Handler handler = [](const server::HttpRequest&) {
        server::HttpResponse response;
        response.body = "{\"name\":\"floor\"}\n";
        response.route = "/";
        return response;
    };
    server::Observer quiet = [](const std::string&, const std::string&, const server::HttpResponse&, double) {
    };
    server::ConnectionObserver uncounted = [](server::ConnectionEvent) {};
    auto failed = server::serveHttp(options, handler, quiet, uncounted,
                                    [](const std::string& url) { std::cout << url << std::endl; });
    if (failed) {
        std::fprintf(stderr, "http_floor: %s\n", failed->c_str());
        return 1;
    }
    return 0;
}
