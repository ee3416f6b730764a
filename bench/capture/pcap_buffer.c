/*
 * Diagnosis only, for the capture benchmark's --pcap-buffer option: preloaded
 * into an unchanged Tarnwick, it replaces pcap_open_live with the same steps
 * that libpcap's own pcap_open_live takes (create, snapshot length,
 * promiscuous mode, read time-out, activate), plus a capture buffer of
 * BENCH_PCAP_BUFFER_KIB KiB instead of libpcap's default, and with
 * BENCH_PCAP_DIRECTION_IN set, incoming frames only (on Linux the kernel then
 * keeps the outgoing copies that loopback also shows out of the ring). It
 * shows what such a change would do without touching the product.
 */
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>

pcap_t *pcap_open_live(const char *device, int snaplen, int promisc, int to_ms, char *errbuf)
{
	pcap_t *p = pcap_create(device, errbuf);
	if (p == NULL)
		return NULL;
	const char *kib = getenv("BENCH_PCAP_BUFFER_KIB");
	if (pcap_set_snaplen(p, snaplen) != 0 || pcap_set_promisc(p, promisc) != 0 ||
	    pcap_set_timeout(p, to_ms) != 0 ||
	    (kib != NULL && pcap_set_buffer_size(p, atoi(kib) * 1024) != 0)) {
		snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: cannot set the capture options", device);
		pcap_close(p);
		return NULL;
	}
	int status = pcap_activate(p);
	if (status < 0) {
		snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", device, pcap_geterr(p));
		pcap_close(p);
		return NULL;
	}
	if (getenv("BENCH_PCAP_DIRECTION_IN") != NULL && pcap_setdirection(p, PCAP_D_IN) != 0) {
		snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", device, pcap_geterr(p));
		pcap_close(p);
		return NULL;
	}
	return p;
}
