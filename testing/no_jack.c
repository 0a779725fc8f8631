/* A libjack for a machine without a JACK server, put first on the tests'
 * library path.
 *
 * PortAudio links libjack and opens a client as it initialises. The real
 * libjack first opens JACK's metadata database in /dev/shm, shared by every
 * process of the user; a process killed while it holds the database's lock
 * leaves it taken for good, and every later initialisation of PortAudio on the
 * machine then waits forever. The tests kill processes on purpose, so they run
 * PortAudio over this library instead: no client can be opened, as when no
 * server runs, and PortAudio goes on without JACK at once.
 *
 * It defines what PortAudio's JACK code calls, and the two setters of JACK's
 * message functions the engine looks up. */
#include <stddef.h>

enum { jack_failure = 0x01, jack_server_failed = 0x10 };

void *jack_client_open(const char *name, int options, int *status, ...)
{
    (void)name;
    (void)options;
    if (status)
        *status = jack_failure | jack_server_failed;
    return NULL;
}

/* Never called without a client, but for the two sizes PortAudio asks first. */
int jack_client_name_size(void) { return 64; }
int jack_port_name_size(void) { return 320; }
void jack_set_error_function(void (*function)(const char *)) { (void)function; }
void jack_set_info_function(void (*function)(const char *)) { (void)function; }
int jack_activate(void) { return -1; }
int jack_client_close(void) { return 0; }
int jack_connect(void) { return -1; }
int jack_deactivate(void) { return -1; }
int jack_frame_time(void) { return 0; }
int jack_get_buffer_size(void) { return 0; }
void *jack_get_client_name(void) { return NULL; }
void *jack_get_ports(void) { return NULL; }
int jack_get_sample_rate(void) { return 0; }
void jack_on_shutdown(void) {}
void *jack_port_by_name(void) { return NULL; }
int jack_port_connected(void) { return 0; }
int jack_port_disconnect(void) { return -1; }
void *jack_port_get_buffer(void) { return NULL; }
int jack_port_get_latency(void) { return 0; }
void *jack_port_name(void) { return NULL; }
void *jack_port_register(void) { return NULL; }
int jack_port_unregister(void) { return -1; }
int jack_set_process_callback(void) { return -1; }
int jack_set_sample_rate_callback(void) { return -1; }
int jack_set_xrun_callback(void) { return -1; }
