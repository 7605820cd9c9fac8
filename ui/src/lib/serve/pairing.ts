// What the pairing dialog shows for an address: a code with its link, or why there is none.

import QRCode from 'qrcode';
import { buildPairingLink, normalizeAddress } from '../connections/form';

/** Whom the dialog pairs with: this computer, or a daemon connection. */
export interface PairTarget {
  name: string;
  daemonId: string | null;
  /** Addresses a phone may use, the best first. */
  suggestions: string[];
  pin: string | null;
  readKey(): Promise<string | null>;
  /** This computer: every address it listens at now, and whether the local network is allowed. */
  served?: { urls: string[]; lanAllowed: boolean };
}

export const NO_ADDRESS =
  'No address a phone can reach. Connect this computer to Tailscale, or allow the local network under Settings → General → Your devices.';
export const NO_ADDRESS_WITH_LAN = 'No address a phone can reach. Connect this computer to Tailscale or to a local network.';

/** Why there is no address: the local network is suggested only while it is not allowed yet. */
export const noAddress = (target: Pick<PairTarget, 'served'>): string => (target.served?.lanAllowed ? NO_ADDRESS_WITH_LAN : NO_ADDRESS);

/** The warning for an address this computer does not listen at. */
export const unservedAddress = (urls: string[]): string =>
  `This computer does not listen at this address, so a phone will not reach it there unless something you set up forwards it. It listens at ${urls.join(', ')}.`;
export const LOOPBACK_ADDRESS =
  "This address is a loopback address: only this machine can use it, a phone cannot. Enter the machine's name on your Tailscale network (or the HTTPS name that tailscale serve gives it) or its address on the local network, and let the daemon listen there.";

function hostOf(address: string): string | null {
  const text = address.trim();
  // Without "//" a host and port ("localhost:8192") would parse as a scheme and a path.
  try {
    return new URL(text.includes('//') ? text : `http://${text}`).hostname.toLowerCase().replace(/^\[|\]$/g, '');
  } catch {
    return null;
  }
}

/** Whether a phone could never reach `address`: it names this machine's loopback. */
export function isLocalAddress(address: string): boolean {
  const host = hostOf(address);
  if (host === null) return false;
  return host === 'localhost' || host.endsWith('.localhost') || host === '::1' || host === '0.0.0.0' || host.startsWith('127.');
}

export type PairingView = { kind: 'empty' } | { kind: 'local' } | { kind: 'code'; link: string; unserved: boolean };

/** Scheme, host and port, as a listener is told apart. */
function originOf(address: string): string | null {
  try {
    return new URL(normalizeAddress(address)).origin.toLowerCase();
  } catch {
    return null;
  }
}

/** The dialog's content for the typed address: the link from it, the other usable suggestions, the pin, key, id and name. */
export function pairingView(address: string, target: Omit<PairTarget, 'readKey'>, key: string | null): PairingView {
  // Checked against what is served, an address a phone cannot use is said so before a code
  // makes it look usable.
  const url = normalizeAddress(address);
  if (url === '') return { kind: 'empty' };
  if (isLocalAddress(url)) return { kind: 'local' };
  const alts = target.suggestions.filter((s) => !isLocalAddress(s) && normalizeAddress(s) !== url);
  const origin = originOf(url);
  const unserved = !!target.served && !target.served.urls.some((u) => origin !== null && originOf(u) === origin);
  return { kind: 'code', link: buildPairingLink({ url, alts, pin: target.pin, key, id: target.daemonId, name: target.name }), unserved };
}

export const QR_MARGIN = 2;
export const QR_MODULE_PX = 6;

/** The link as an SVG QR code: level M, a border of two modules, six pixels a module. */
export async function pairingCode(link: string): Promise<string> {
  const modules = QRCode.create(link, { errorCorrectionLevel: 'M' }).modules.size;
  return QRCode.toString(link, {
    type: 'svg',
    errorCorrectionLevel: 'M',
    margin: QR_MARGIN,
    width: (modules + 2 * QR_MARGIN) * QR_MODULE_PX,
  });
}
