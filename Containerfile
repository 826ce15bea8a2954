# vex-storage-node, the headless node, for a NAS or a home server: one
# volume, /data, holds everything it keeps. Built by `bash scripts/container`
# (podman) from the project's own Debian package; nothing is compiled here.
# The build context is the folder that script prepares (the package and the
# files of packaging/container), so Docker builds the same image with
#   docker build -f Containerfile build-container/context
FROM debian:bookworm-slim

ARG VERSION=0.0.1
ARG SOURCE=https://vex-storage.invalid/source
LABEL org.opencontainers.image.title="VEX Storage node" \
      org.opencontainers.image.description="Personal storage node for VEX Messenger: keeps the phones' end-to-end-encrypted blobs" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.licenses="LicenseRef-proprietary"

# A fixed uid and gid, so that a folder on the host can be given to the node
# once (chown 10001:10001); any other uid works too with --user UID:GID.
# The user exists before the package comes in, so the package's own set-up
# keeps it instead of choosing a uid of its own.
RUN groupadd --system --gid 10001 vex-storage \
 && useradd --system --uid 10001 --gid vex-storage --home-dir /data --no-create-home \
      --shell /usr/sbin/nologin --comment "VEX Storage node" vex-storage \
 && install -d -o vex-storage -g vex-storage -m 0700 /data

# The headless package brings the node and the libraries it links (no Qt);
# tini reaps and passes SIGTERM on; ca-certificates for the relay, the
# discovery service and S3 endpoints over TLS.
COPY vex-storage-node_*.deb /tmp/
RUN apt-get update \
 && apt-get install -y --no-install-recommends /tmp/vex-storage-node_*.deb tini ca-certificates \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /tmp/*.deb /var/log/apt /var/log/dpkg.log

COPY entrypoint healthcheck /usr/local/lib/vex-storage/

# No keychain in a container: the explicit plaintext key mode keeps the
# identity seed in /data/storage/keys.json (0600) and the database is not
# encrypted at rest. Whoever can read the volume can read them.
# Settings (and the web page's certificate) in /data/config/vex-storage; the
# control socket in a folder of the container's /tmp (a tmpfs with
# --read-only), which `podman exec NAME vex-storage-node COMMAND` finds
# through the same variables.
ENV RYX_INSECURE_KEYS=1 \
    RYX_ALLOW_INSECURE_KEY_STORAGE=OK_TO_STORE_KEYS_UNGUARDED \
    HOME=/data \
    XDG_CONFIG_HOME=/data/config \
    XDG_DATA_HOME=/data \
    XDG_RUNTIME_DIR=/tmp/vex-storage-run \
    VEX_WEB=0.0.0.0:7346

VOLUME /data
# Storage (the phones) and the web page (HTTPS, password only).
EXPOSE 7345 7346
USER vex-storage
WORKDIR /data

# The node answers on its control socket from its own loop, and its storage
# server runs: a node that hangs or took itself off the network is unhealthy.
HEALTHCHECK --interval=30s --timeout=10s --start-period=60s --retries=3 \
  CMD ["/usr/local/lib/vex-storage/healthcheck"]

# tini as PID 1 passes SIGTERM to the node's process group: the node then
# stops as after `quit` and closes its database, well within podman's 10 s.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/tini", "-g", "--", "/usr/local/lib/vex-storage/entrypoint"]
CMD []
