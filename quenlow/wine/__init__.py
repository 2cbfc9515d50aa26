"""What quenlow/ runs under Wine beside the packager's prefix: the window
watcher (window_watch), which reads what a release shows on a display
that nobody sees."""
