import { mount } from 'svelte';
import '../app.css';
import * as native from '../lib/native';
import { installTooltips } from '../lib/shell/tooltips';
import { initialTheme } from '../lib/theme';
import MeetingPrompt from './MeetingPrompt.svelte';

native.exposeForTests({ __korvelith: native });
installTooltips(document);
document.documentElement.setAttribute('data-theme', initialTheme());
// The page reports ready once it follows the core's view (MeetingPrompt).
mount(MeetingPrompt, { target: document.getElementById('app')! });
