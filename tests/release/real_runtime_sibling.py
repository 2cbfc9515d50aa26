"""A module beside the end-to-end tests' app.py, which imports it: the
application's own folder must be on sys.path, whatever the runtime's
._pth says."""
WHERE = __file__
