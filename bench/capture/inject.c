/*
 * Frame injector for the capture benchmark.
 *
 * Sends a fixed number of 60-byte Ethernet frames through a raw packet socket
 * bound to one interface (lo of the benchmark's own network namespace), in
 * batches with sendmmsg, either as fast as it can or paced to an offered rate.
 * Frame i carries port key (first + i) mod 65536 in bytes 36 (low byte) and 37
 * (high byte), so the frames are spread evenly over all 65,536 keys. The
 * EtherType is IPv4, but the IP header has version 0: the kernel drops the
 * frame after the capture taps have seen it, and nothing answers it.
 *
 * Usage: inject [-i IFACE] [-n FRAMES] [-r RATE] [-b BATCH] [-k FIRST_KEY] [-t THREADS]
 *   -r 0 (the default) sends as fast as it can; otherwise RATE frames per
 *   second in all, paced by the clock batch by batch. -t splits the frames
 *   (and the rate) over several sending threads, each with a socket of its
 *   own, for rates that one thread cannot reach.
 * Prints one line of key=value pairs: sent, failed, retries, seconds, rate.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define FRAME_LEN 60
#define MAX_BATCH 1024
#define MAX_THREADS 64

static double now_seconds(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void sleep_until(double t)
{
	struct timespec ts;
	ts.tv_sec = (time_t)t;
	ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
	if (ts.tv_nsec >= 1000000000L) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000L;
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR)
		;
}

struct sender {
	int fd;
	unsigned long long frames;
	double rate;
	int batch;
	unsigned first_key;
	double start;
	unsigned long long sent, failed, retries;
	unsigned char buf[MAX_BATCH][FRAME_LEN];
	struct iovec iov[MAX_BATCH];
	struct mmsghdr msgs[MAX_BATCH];
};

/* One sender's share: its frames, paced to its share of the rate. */
static void *send_frames(void *arg)
{
	struct sender *s = arg;
	memset(s->buf, 0, sizeof s->buf);
	for (int i = 0; i < s->batch; i++) {
		s->buf[i][12] = 0x08;
		s->buf[i][13] = 0x00;
		s->buf[i][14] = 0x05; /* version 0, header length 5: invalid */
		s->iov[i].iov_base = s->buf[i];
		s->iov[i].iov_len = FRAME_LEN;
		memset(&s->msgs[i], 0, sizeof s->msgs[i]);
		s->msgs[i].msg_hdr.msg_iov = &s->iov[i];
		s->msgs[i].msg_hdr.msg_iovlen = 1;
	}

	unsigned key = s->first_key;
	while (s->sent < s->frames) {
		int n = s->batch;
		if ((unsigned long long)n > s->frames - s->sent)
			n = (int)(s->frames - s->sent);
		for (int i = 0; i < n; i++) {
			s->buf[i][36] = (unsigned char)(key & 0xFF);
			s->buf[i][37] = (unsigned char)(key >> 8);
			key = (key + 1) & 0xFFFF;
		}
		if (s->rate > 0)
			sleep_until(s->start + (double)s->sent / s->rate);
		int done = 0;
		while (done < n) {
			int r = sendmmsg(s->fd, s->msgs + done, (unsigned)(n - done), 0);
			if (r < 0) {
				if (errno == EINTR)
					continue;
				if (errno == ENOBUFS || errno == EAGAIN) {
					/* Transmit queue full: try again, and say how often. */
					if (++s->retries > 100000000ULL)
						break;
					continue;
				}
				fprintf(stderr, "inject: sendmmsg: %s\n", strerror(errno));
				break;
			}
			done += r;
		}
		s->sent += (unsigned long long)done;
		if (done < n) {
			s->failed = s->frames - s->sent;
			break;
		}
	}
	return NULL;
}

int main(int argc, char **argv)
{
	const char *ifname = "lo";
	unsigned long long frames = 2000000ULL;
	double rate = 0;
	int batch = 64;
	int threads = 1;
	unsigned first_key = 0;
	int opt;

	while ((opt = getopt(argc, argv, "i:n:r:b:k:t:")) != -1) {
		switch (opt) {
		case 'i': ifname = optarg; break;
		case 'n': frames = strtoull(optarg, NULL, 10); break;
		case 'r': rate = strtod(optarg, NULL); break;
		case 'b': batch = atoi(optarg); break;
		case 'k': first_key = (unsigned)strtoul(optarg, NULL, 0) & 0xFFFF; break;
		case 't': threads = atoi(optarg); break;
		default:
			fprintf(stderr,
			        "usage: %s [-i IFACE] [-n FRAMES] [-r RATE] [-b BATCH] [-k FIRST_KEY] [-t THREADS]\n",
			        argv[0]);
			return 2;
		}
	}
	if (batch < 1 || batch > MAX_BATCH || threads < 1 || threads > MAX_THREADS) {
		fprintf(stderr, "inject: batch must be 1 to %d, threads 1 to %d\n", MAX_BATCH, MAX_THREADS);
		return 2;
	}

	unsigned ifindex = if_nametoindex(ifname);
	if (ifindex == 0) {
		fprintf(stderr, "inject: no interface %s: %s\n", ifname, strerror(errno));
		return 1;
	}

	static struct sender senders[MAX_THREADS];
	pthread_t tids[MAX_THREADS];
	/* Each sender starts its keys where the one before it ends, so that the
	 * frames of all senders together cover the keys evenly. */
	unsigned long long share = frames / (unsigned long long)threads;
	for (int t = 0; t < threads; t++) {
		struct sender *s = &senders[t];
		/* Protocol 0: the socket only sends and receives nothing. */
		s->fd = socket(AF_PACKET, SOCK_RAW, 0);
		if (s->fd < 0) {
			fprintf(stderr, "inject: socket: %s\n", strerror(errno));
			return 1;
		}
		struct sockaddr_ll addr;
		memset(&addr, 0, sizeof addr);
		addr.sll_family = AF_PACKET;
		addr.sll_ifindex = (int)ifindex;
		addr.sll_protocol = 0;
		if (bind(s->fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
			fprintf(stderr, "inject: bind %s: %s\n", ifname, strerror(errno));
			return 1;
		}
		int sndbuf = 4 << 20;
		setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
		s->frames = share + (t == threads - 1 ? frames % (unsigned long long)threads : 0);
		s->rate = rate / threads;
		s->batch = batch;
		s->first_key = (unsigned)((first_key + share * (unsigned long long)t) & 0xFFFF);
	}

	double start = now_seconds();
	for (int t = 0; t < threads; t++) {
		senders[t].start = start;
		if (pthread_create(&tids[t], NULL, send_frames, &senders[t]) != 0) {
			fprintf(stderr, "inject: cannot start sender %d\n", t);
			return 1;
		}
	}
	unsigned long long sent = 0, failed = 0, retries = 0;
	for (int t = 0; t < threads; t++) {
		pthread_join(tids[t], NULL);
		sent += senders[t].sent;
		failed += senders[t].failed;
		retries += senders[t].retries;
		close(senders[t].fd);
	}
	double seconds = now_seconds() - start;

	printf("sent=%llu failed=%llu retries=%llu seconds=%.6f rate=%.0f\n", sent, failed, retries,
	       seconds, seconds > 0 ? sent / seconds : 0.0);
	return failed == 0 ? 0 : 1;
}
