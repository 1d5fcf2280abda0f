// Engine main: start-up, the event loop and shut-down.
