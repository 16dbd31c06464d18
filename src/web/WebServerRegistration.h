#pragma once
// Registration of the web server with the protocol factory.
namespace Gateway::Web {

// Makes the protocol factory build WebServer for protocol type 400 ("WebServer").
void RegisterWebServer();

}  // namespace Gateway::Web
