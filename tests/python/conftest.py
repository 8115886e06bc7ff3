pytest_plugins = ["localrouter.pytest_plugin"]
