// A name-service module that answers nothing. A test installs it in a
// folder of its own under the name of a source (libnss_sss.so.2 and the
// like) and puts that folder in LD_LIBRARY_PATH: the source is then one
// whose module loads, whatever this machine has installed.
