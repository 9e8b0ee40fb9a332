#include "web/app_config.h"

AppConfig const& app_config()
{
    static AppConfig const config = [] {
        AppConfig c;
        WindowSpec main;
        main.label = "main";
        main.page = "index.html";
        main.title = "Brambletide";
        main.width = 1280;
        main.height = 820;
        main.min_width = 720;
        main.min_height = 480;
        main.visible = false;
        c.windows.push_back(main);
        return c;
    }();
    return config;
}
