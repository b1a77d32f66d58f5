# Which system's forms of the OS-facing code are compiled. Included after the source lists are globbed, so that
# it can pick between the files that hold one facility's forms.
