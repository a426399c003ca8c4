/*
    Makes one HTTPS request with the same libcurl (GnuTLS) the product uses, before the product
    starts. In a qemu TCG guest the first TLS handshake after boot takes over a second, longer
    than the product's connect time-out for the firmware list; later ones are quick.
    Also proves name resolution, the CA store and the forwarding before the scenario runs.

    Two requests on fresh handles (two full handshakes), so that the log shows the first and a
    later handshake time.

    usage: quenrow-hil-tls-warmup URL     (exit 0 when both got an HTTP answer)
*/
#include <curl/curl.h>
#include <stdio.h>
#include <time.h>

/* Called by libcurl on this thread for each piece of the body: counted, then dropped. */
static size_t discardBody (char* data, size_t size, size_t count, void* total)
{
    (void) data;
    *(size_t*) total += size * count;
    return size * count;
}

/* One GET on a handle of its own; prints what it took. Returns 0 on any HTTP answer (the handshake is the point). */
static int fetchOnce (const char* url, int number)
{
    CURL* curl = curl_easy_init();
    CURLcode result;
    long status = 0;
    size_t bodySize = 0;
    double handshake = 0, total = 0;

    if (curl == NULL)
        return 1;

    curl_easy_setopt (curl, CURLOPT_URL, url);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &bodySize);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);

    result = curl_easy_perform (curl);
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo (curl, CURLINFO_APPCONNECT_TIME, &handshake);
    curl_easy_getinfo (curl, CURLINFO_TOTAL_TIME, &total);

    printf ("tls-warmup %d: %s: %s, HTTP %ld, %zu bytes, TLS ready after %.3f s, total %.3f s\n",
            number, url, curl_easy_strerror (result), status, bodySize, handshake, total);

    curl_easy_cleanup (curl);
    return result == CURLE_OK && status > 0 ? 0 : 1;
}

int main (int argc, char** argv)
{
    int failures;

    if (argc != 2)
    {
        fprintf (stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }

    curl_global_init (CURL_GLOBAL_DEFAULT);
    printf ("tls-warmup: %s\n", curl_version());
    failures = fetchOnce (argv[1], 1);
    failures += fetchOnce (argv[1], 2);
    curl_global_cleanup();
    return failures == 0 ? 0 : 1;
}
